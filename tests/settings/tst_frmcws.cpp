// The Current Workstation Settings dialog: what it shows, what OK saves
// (with the port rules), and that Cancel and Escape save nothing.

#include "components/SettingsStore.h"
#include "remote/RemoteListener.h"
#include "settings/Settings.h"
#include "settings/frmCWS.h"
#include "tests/app/MainWindowTestUtil.h"
#include "tests/remote/RemoteTestUtil.h"
#include "viewer/frmMain.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QStandardPaths>
#include <QtTest>

using namespace dv;
using namespace dv::test;

namespace {
const QString kName = QStringLiteral("Computer Name");
const QString kAddress = QStringLiteral("IP Address");
const QString kPort = QStringLiteral("Listen Port");

// Raw text of a key in the workstation section, past the typed readers, so that a default of 3131
// can be told from a stored 3131. A missing key gives empty text.
QString Stored(const QString& key)
{
    return GetSetting(kSecWorkstation, key);
}

void Click(PictureButton* button)
{
    QTest::mouseClick(button, Qt::LeftButton);
}
} // namespace

// The tests drive a real dialog against a real settings file in the test location. What a row
// needs in the store must be saved before its dialog is constructed, since the dialog takes its
// texts from there.
class tst_frmcws : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void showsRowsAndStoredValues();
    void portShownAsRead_data();
    void portShownAsRead();
    void okSavesPortByRules_data();
    void okSavesPortByRules();
    void namesTrimmedOnFocusLoss();
    void cancelAndEscapeSaveNothing_data();
    void cancelAndEscapeSaveNothing();
    void newPortTakesEffectAtNextStart();
    void menuOpensDialogWithIdleTimerOff();
};

// Must come before the first use of the settings path: test mode moves Qt's standard locations to
// a separate folder, so that init does not delete the settings of the person running the tests.
void tst_frmcws::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
}

// Runs before every test function and data row. With the file gone, each of them starts from an
// empty store.
void tst_frmcws::init()
{
    QFile::remove(SettingsStore::FilePath(kSettingsApp));
}

void tst_frmcws::showsRowsAndStoredValues()
{
    SaveSetting(kSecWorkstation, kName, QStringLiteral("WARD-7"));
    SaveSetting(kSecWorkstation, kAddress, QStringLiteral("10.1.2.3"));
    SaveSetting(kSecWorkstation, kPort, QStringLiteral("4000"));
    frmCWS form;
    QCOMPARE(form.windowTitle(), QStringLiteral("Current Workstation Settings"));
    QCOMPARE(form.Label1->text(), QStringLiteral("Computer Name :"));
    QCOMPARE(form.Label2->text(), QStringLiteral("IP Address :"));
    QCOMPARE(form.Label3->text(), QStringLiteral("Remote Port :"));
    QCOMPARE(form.Text1->text(), QStringLiteral("WARD-7"));
    QCOMPARE(form.Text2->text(), QStringLiteral("10.1.2.3"));
    QCOMPARE(form.Text3->text(), QStringLiteral("4000"));
    // Fixed border, no minimise or maximise.
    QVERIFY(!(form.windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(form.windowFlags() & Qt::WindowMaximizeButtonHint));
    // Equal minimum and maximum sizes are what keeps the dialog from being resized.
    QCOMPARE(form.minimumSize(), form.maximumSize());
    // With nothing stored the rows are empty, and opening writes nothing.
    QFile::remove(SettingsStore::FilePath(kSettingsApp));
    // A second dialog is built because the first one already took its texts from the old file.
    frmCWS fresh;
    QVERIFY(fresh.Text1->text().isEmpty());
    QVERIFY(fresh.Text2->text().isEmpty());
    // Only the key is checked here, not the port box: with nothing stored the box shows 3131, as
    // portShownAsRead verifies, and that default must not reach the store just by opening the
    // dialog.
    QVERIFY(Stored(kPort).isEmpty());
}

// A stored port is shown if it is above 1024 and fits a signed 16-bit number, that is 1025 to
// 32767. Anything else is shown as 3131.
void tst_frmcws::portShownAsRead_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");
    QTest::newRow("none") << QString() << "3131";
    QTest::newRow("1024 or less") << "1024"
                                  << "3131";
    QTest::newRow("80") << "80"
                        << "3131";
    QTest::newRow("1025") << "1025"
                          << "1025";
    // Cut to 16 bits, 40000 would turn into -25536. It has to be refused as unreadable instead,
    // which gives the default.
    QTest::newRow("beyond 16 bits signed") << "40000"
                                           << "3131";
    QTest::newRow("letters") << "port"
                             << "3131";
}

void tst_frmcws::portShownAsRead()
{
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    // Null stands for a key that is not stored at all, which is why the test is isNull and not
    // isEmpty.
    if (!stored.isNull())
        SaveSetting(kSecWorkstation, kPort, stored);
    frmCWS form;
    QCOMPARE(form.Text3->text(), shown);
}

// OK treats bad input in two ways. A number that fits 16 bits but is 1024 or less is replaced by
// 3131; text that is no such number leaves the stored port as it was. The stored 2000 differs from
// 3131, so the rows can tell the two apart.
void tst_frmcws::okSavesPortByRules_data()
{
    QTest::addColumn<QString>("before"); // stored port before, null for none
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("after");

    QTest::newRow("80 is saved as 3131") << "2000"
                                         << "80"
                                         << "3131";
    QTest::newRow("1024 is saved as 3131") << "2000"
                                           << "1024"
                                           << "3131";
    QTest::newRow("1025 is saved") << "2000"
                                   << "1025"
                                   << "1025";
    QTest::newRow("32767 is saved") << "2000"
                                    << "32767"
                                    << "32767";
    // -5 is a readable 16-bit number, so it takes the replacement path and not the path that
    // leaves the port alone.
    QTest::newRow("negative is saved as 3131") << "2000"
                                               << "-5"
                                               << "3131";
    QTest::newRow("spaces around a number") << "2000"
                                            << " 1500 "
                                            << "1500";
    QTest::newRow("letters leave the port") << "2000"
                                            << "abc"
                                            << "2000";
    QTest::newRow("empty leaves the port") << "2000"
                                           << ""
                                           << "2000";
    // 40000 exceeds 32767 and so counts as unreadable, like letters. The old 2000 stays and no
    // default is written.
    QTest::newRow("beyond 16 bits leaves the port") << "2000"
                                                    << "40000"
                                                    << "2000";
    // With no port stored before, bad text must not create the key. The null text here compares
    // equal to the empty text that a missing key gives.
    QTest::newRow("letters leave no port") << QString() << "abc" << QString();
    // The whole text has to be a number: the leading 12 is not picked out, which would have led to
    // 3131.
    QTest::newRow("digits and letters") << "2000"
                                        << "12ab"
                                        << "2000";
}

void tst_frmcws::okSavesPortByRules()
{
    QFETCH(QString, before);
    QFETCH(QString, typed);
    QFETCH(QString, after);
    if (!before.isNull())
        SaveSetting(kSecWorkstation, kPort, before);

    frmCWS form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.Text1->setText(QStringLiteral("WARD-7"));
    form.Text2->setText(QStringLiteral("10.1.2.3"));
    form.Text3->setText(typed);
    // The texts were set without any focus change, so the handling of spaces around the port seen
    // in the table must happen in OK itself.
    Click(form.cmdOK);

    QCOMPARE(form.result(), int(QDialog::Accepted));
    QVERIFY(!form.isVisible());
    // The button must not keep a set Value after the click, even though the dialog has closed.
    QVERIFY(!form.cmdOK->Value());
    QCOMPARE(Stored(kPort), after);
    // The other two are saved whatever the port.
    QCOMPARE(Stored(kName), QStringLiteral("WARD-7"));
    QCOMPARE(Stored(kAddress), QStringLiteral("10.1.2.3"));
}

void tst_frmcws::namesTrimmedOnFocusLoss()
{
    frmCWS form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.activateWindow();
    // Focus changes reach the boxes only while their window is active, and the trimming below
    // hangs on those changes.
    QVERIFY(QTest::qWaitForWindowActive(&form));

    form.Text1->setFocus();
    QTest::keyClicks(form.Text1, QStringLiteral("  WARD 7  "));
    // Leaving the first box trims it. Only the outer spaces go; the one inside WARD 7 stays.
    form.Text2->setFocus();
    QCOMPARE(form.Text1->text(), QStringLiteral("WARD 7"));
    QTest::keyClicks(form.Text2, QStringLiteral(" 10.1.2.3 "));
    form.Text3->setFocus();
    QCOMPARE(form.Text2->text(), QStringLiteral("10.1.2.3"));

    Click(form.cmdOK);
    QCOMPARE(Stored(kName), QStringLiteral("WARD 7"));
    QCOMPARE(Stored(kAddress), QStringLiteral("10.1.2.3"));
}

void tst_frmcws::cancelAndEscapeSaveNothing_data()
{
    QTest::addColumn<bool>("escape");
    QTest::newRow("Cancel") << false;
    QTest::newRow("Escape in a text box") << true;
}

// Name and port are stored beforehand and the address is not. This covers both possible slips:
// overwriting an existing key and creating a new one.
void tst_frmcws::cancelAndEscapeSaveNothing()
{
    QFETCH(bool, escape);
    SaveSetting(kSecWorkstation, kName, QStringLiteral("OLD"));
    SaveSetting(kSecWorkstation, kPort, QStringLiteral("2000"));

    frmCWS form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.Text1->setText(QStringLiteral("NEW"));
    form.Text2->setText(QStringLiteral("10.9.9.9"));
    form.Text3->setText(QStringLiteral("5000"));
    if (escape) {
        form.Text3->setFocus();
        // The key is sent to the text box that has the focus, not to the dialog, so the box must
        // let Escape through for the dialog to close.
        QTest::keyClick(form.Text3, Qt::Key_Escape);
    } else {
        Click(form.cmdCancel);
        QVERIFY(!form.cmdCancel->Value());
    }

    QCOMPARE(form.result(), int(QDialog::Rejected));
    QVERIFY(!form.isVisible());
    QCOMPARE(Stored(kName), QStringLiteral("OLD"));
    QVERIFY(Stored(kAddress).isEmpty());
    QCOMPARE(Stored(kPort), QStringLiteral("2000"));
}

// Saving a port changes the store only. A running listener keeps its port until it is stopped and
// started again, so the test compares the stored port and the listening port separately.
void tst_frmcws::newPortTakesEffectAtNextStart()
{
    const uint16_t oldPort = FreeListenPort();
    const uint16_t newPort = FreeListenPort(oldPort);
    // Zero is taken to mean that no port was found. Two different ports are needed, or the check
    // that the listener stays on the old one would prove nothing.
    QVERIFY(oldPort && newPort);
    SaveListenPort(static_cast<int16_t>(oldPort));
    StartListening();
    QCOMPARE(RemoteListeningPort(), oldPort);

    // Opened the way the menu opens it: modal, answered like a person.
    QTimer::singleShot(0, [newPort] {
        // This runs inside the dialog's own event loop, because the call that opens the dialog
        // blocks. The timer therefore has to be set up before that call.
        auto* form = qobject_cast<frmCWS*>(QApplication::activeModalWidget());
        QVERIFY(form);
        form->Text3->setText(QString::number(newPort));
        Click(form->cmdOK);
    });
    ShowWorkstationSettings(nullptr);

    QCOMPARE(GetListenPort(), int16_t(newPort));
    // The store already holds the new port here, while the listener must still be on the old one.
    QCOMPARE(RemoteListeningPort(), oldPort);
    StopListening();
    StartListening();
    QCOMPARE(RemoteListeningPort(), newPort);
    // Ends listening so that the port is not held while the next test runs.
    StopListening();
}

void tst_frmcws::menuOpensDialogWithIdleTimerOff()
{
    frmMain window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(window.tmrALogOff->isActive());

    // Starts as true, so that the test also fails if the handler does not run.
    bool timerRanMeanwhile = true;
    const auto found = WhenModal<frmCWS>([&](frmCWS* form) {
        timerRanMeanwhile = window.tmrALogOff->isActive();
        form->Text1->setText(QStringLiteral("FROM-MENU"));
        Click(form->cmdOK);
    });
    window.mnuConfigCW->trigger();
    QVERIFY(*found);
    QVERIFY(!timerRanMeanwhile);
    QVERIFY(window.tmrALogOff->isActive());
    // Shows that the dialog opened from the menu is wired to the same store as one constructed
    // directly.
    QCOMPARE(Stored(kName), QStringLiteral("FROM-MENU"));
}

QTEST_MAIN(tst_frmcws)
#include "tst_frmcws.moc"
