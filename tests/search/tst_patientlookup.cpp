// The patient look-up component against a real server.
#include "SearchTestUtil.h"

#include "app/PictureButton.h"
#include "components/PatientLookup.h"
#include "search/Search.h"
#include "server/ServerError.h"

#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>
#include <QtTest>
#include <memory>

using namespace dv;
using namespace dv::test;

// Drives the patient look-up dialog through PatientLookup::FindHN against one server shared by the
// whole class. A test first registers its WhenModal step, because FindHN does not return while the
// dialog is open; the step then types a name, searches and chooses or cancels. What FindHN
// returns, the flag telling that the step ran and the values the step captured by reference are
// checked afterwards. Login and message boxes are new for each test, but patients added by one
// test stay on the server for later ones, so their names must not match another test's search.
class tst_PatientLookup : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void findsByPartOfName_data();
    void findsByPartOfName();
    void doubleClickChooses();
    void namesakesAreToldApart();
    void ageInYears_data();
    void ageInYears();
    void emptyNameOnlyBeeps();
    void okWithoutChoiceOnlyBeeps();
    void noMatchSaysSo();
    void longListIsCut();
    void noServerThrows();
    void deadServerThrowsAfterDialog();

private:
    std::unique_ptr<ServerFixture> fx_;
    std::unique_ptr<ScriptedBoxes> boxes_;
};

// QtTest runs no test of the class when this fails, so the tests may take a working fx_ for
// granted.
void tst_PatientLookup::initTestCase()
{
    ClearSettings();
    fx_ = std::make_unique<ServerFixture>();
    QVERIFY2(fx_->Ok(), qPrintable(fx_->Error()));
}

// The session is emptied before the login, so nothing of the previous test's connection, such as
// the stopped server of deadServerThrowsAfterDialog, reaches the next one.
void tst_PatientLookup::init()
{
    ClearSettings();
    ClearSession();
    boxes_ = std::make_unique<ScriptedBoxes>();
    QVERIFY(ConnectAs(fx_->Host(), kViewerUser, kViewerPassword));
}

void tst_PatientLookup::cleanup()
{
    ClearSession();
    boxes_.reset();
}

// Pairs the typed text with the HN that must come back. An empty HN means that no patient matches
// and the dialog is cancelled.
void tst_PatientLookup::findsByPartOfName_data()
{
    QTest::addColumn<QString>("part");
    QTest::addColumn<QString>("hn");
    QTest::newRow("Latin surname") << "Smith" << kLatinHN;
    QTest::newRow("Latin, other case") << "jOhN" << kLatinHN;
    QTest::newRow("Thai given name") << QString::fromUtf8("สมชาย") << QString::fromUtf8(kThaiHN);
    QTest::newRow("spaces around") << "  Jones " << kNoVisitHN;
    // The apostrophe has to be taken as part of the name: the search ends in an empty list,
    // without an error box.
    QTest::newRow("quote in the name part") << "O'Brien"
                                            << "";
}

void tst_PatientLookup::findsByPartOfName()
{
    QFETCH(QString, part);
    QFETCH(QString, hn);
    auto chose = WhenModal<frmFindPatient>([part](frmFindPatient* d) {
        d->txtName->setText(part);
        d->txtName->setFocus();
        // Return in the name box must start the search on its own. The row count is read straight
        // afterwards, so the list has to be filled before the key event returns.
        QTest::keyClick(d->txtName, Qt::Key_Return);
        // No row is picked before OK is clicked, so a search with matches must leave one chosen. A
        // click on a disabled button does nothing and the dialog would stay open.
        if (d->lstPatients->topLevelItemCount() > 0)
            QTest::mouseClick(d->cmdOK, Qt::LeftButton);
        else
            d->cmdCancel_Click();
    });
    PatientLookup lookup;
    const QString found = lookup.FindHN(Session.Server);
    QVERIFY(*chose);
    QCOMPARE(found, hn);
    QVERIFY(boxes_->shown.isEmpty());
}

void tst_PatientLookup::doubleClickChooses()
{
    auto chose = WhenModal<frmFindPatient>([](frmFindPatient* d) {
        d->txtName->setText(QStringLiteral("Mary"));
        d->cmdFind_Click();
        QTreeWidgetItem* item = d->lstPatients->topLevelItem(0);
        QVERIFY(item);
        QCOMPARE(item->text(0), QString::fromUtf8(kNoVisitHN));
        QCOMPARE(item->text(1), QString::fromUtf8(kNoVisitName));
        // The signal is emitted directly because whether one click or two activate an item depends
        // on the platform's style. Nothing else closes the dialog here, so the handler must both
        // choose the row and end it.
        Q_EMIT d->lstPatients->itemActivated(item, 0);
    });
    PatientLookup lookup;
    QCOMPARE(lookup.FindHN(Session.Server), QString::fromUtf8(kNoVisitHN));
    QVERIFY(*chose);
}

// Two patients of one name differ in their rows by date of birth (a Thai
// short date), age and sex; a patient the server knows no details of shows
// empty columns (as rows from an older server do).
void tst_PatientLookup::namesakesAreToldApart()
{
    const QString name = QString::fromUtf8("นางสาวสมศรี ทดสอบซ้ำ");
    const QDate older(1961, 3, 15);
    const QDate younger(1990, 11, 2);
    fx_->AddPatient(QStringLiteral("4790001"), name, older, 2);
    fx_->AddPatient(QStringLiteral("4790002"), name, younger, 2);
    // This patient has another title before the name, so only the part without a title, typed
    // below, finds all three.
    fx_->AddPatient(QStringLiteral("4790003"), QString::fromUtf8("นายสมศรี ทดสอบซ้ำ"), QDate(2001, 1, 1), 1);
    QList<QStringList> rows;
    auto shown = WhenModal<frmFindPatient>([&](frmFindPatient* d) {
        d->txtName->setText(QString::fromUtf8("สมศรี ทดสอบซ้ำ"));
        d->cmdFind_Click();
        for (int i = 0; i < d->lstPatients->topLevelItemCount(); ++i) {
            QStringList row;
            for (int c = 0; c < d->lstPatients->columnCount(); ++c)
                row << d->lstPatients->topLevelItem(i)->text(c);
            rows << row;
        }
        d->txtName->setText(QStringLiteral("Smith"));
        d->cmdFind_Click();
        QTreeWidgetItem* plain = d->lstPatients->topLevelItem(0);
        QVERIFY(plain);
        QCOMPARE(plain->text(0), QString::fromLatin1(kLatinHN));
        // Columns 2 to 4 are birth date, age and sex; joined together they are empty only if each
        // of them is.
        QCOMPARE(plain->text(2) + plain->text(3) + plain->text(4), QString());
        d->cmdCancel_Click();
    });
    PatientLookup lookup;
    QCOMPARE(lookup.FindHN(Session.Server), QString());
    QVERIFY(*shown);
    QCOMPARE(rows.size(), 3);
    // Expected ages are worked out for the current day, so the test holds in later years; the age
    // rule itself is pinned by ageInYears.
    const QDate today = QDate::currentDate();
    const QStringList first{QStringLiteral("4790001"), name, ThaiShortDate(older),
                            QString::number(AgeInYears(older, today)), QStringLiteral("Female")};
    const QStringList second{QStringLiteral("4790002"), name, ThaiShortDate(younger),
                             QString::number(AgeInYears(younger, today)), QStringLiteral("Female")};
    // Rows are looked up by content, which leaves the order of the list open.
    QVERIFY(rows.contains(first));
    QVERIFY(rows.contains(second));
    // Leaves out HN and name, so the difference must lie in birth date, age or sex.
    QVERIFY(first.mid(2) != second.mid(2));
    QVERIFY(rows.contains(QStringList{QStringLiteral("4790003"), QString::fromUtf8("นายสมศรี ทดสอบซ้ำ"),
                                      ThaiShortDate(QDate(2001, 1, 1)),
                                      QString::number(AgeInYears(QDate(2001, 1, 1), today)), QStringLiteral("Male")}));
}

// Both dates are given, so the results don't depend on the day of the run. An age of -1 stands for
// no usable birth date: one that is missing or lies after today.
void tst_PatientLookup::ageInYears_data()
{
    QTest::addColumn<QDate>("born");
    QTest::addColumn<QDate>("today");
    QTest::addColumn<int>("age");
    QTest::newRow("birthday passed") << QDate(1961, 3, 15) << QDate(2026, 12, 24) << 65;
    // The years differ by 36, but the birthday is one day ahead, which leaves 35.
    QTest::newRow("birthday to come") << QDate(1990, 12, 25) << QDate(2026, 12, 24) << 35;
    QTest::newRow("on the birthday") << QDate(1990, 12, 24) << QDate(2026, 12, 24) << 36;
    // In a year without 29 February the birthday counts from 1 March: 2025 - 2000 = 25, less one
    // on 28 February.
    QTest::newRow("leap day, not yet in a common year") << QDate(2000, 2, 29) << QDate(2025, 2, 28) << 24;
    QTest::newRow("leap day, from 1 March") << QDate(2000, 2, 29) << QDate(2025, 3, 1) << 25;
    QTest::newRow("born today") << QDate(2026, 12, 24) << QDate(2026, 12, 24) << 0;
    QTest::newRow("born after today") << QDate(2027, 1, 1) << QDate(2026, 12, 24) << -1;
    QTest::newRow("not known") << QDate() << QDate(2026, 12, 24) << -1;
}

void tst_PatientLookup::ageInYears()
{
    QFETCH(QDate, born);
    QFETCH(QDate, today);
    QFETCH(int, age);
    QCOMPARE(AgeInYears(born, today), age);
}

// A name of spaces only counts as empty: one beep, no rows and the dialog still open for another
// try.
void tst_PatientLookup::emptyNameOnlyBeeps()
{
    int beeps = 0;
    auto tried = WhenModal<frmFindPatient>([&beeps](frmFindPatient* d) {
        // The beep counter runs on through the tests, so only the difference tells what this click
        // did.
        const int before = BeepCount();
        d->txtName->setText(QStringLiteral("   "));
        d->cmdFind_Click();
        beeps = BeepCount() - before;
        QCOMPARE(d->lstPatients->topLevelItemCount(), 0);
        QVERIFY(d->isVisible());
        // Escape must close the dialog as Cancel does; otherwise FindHN would not return.
        QTest::keyClick(d, Qt::Key_Escape);
    });
    PatientLookup lookup;
    QCOMPARE(lookup.FindHN(Session.Server), QString());
    QVERIFY(*tried);
    QCOMPARE(beeps, 1);
}

void tst_PatientLookup::okWithoutChoiceOnlyBeeps()
{
    bool stayed = false;
    auto tried = WhenModal<frmFindPatient>([&stayed](frmFindPatient* d) {
        QVERIFY(!d->cmdOK->isEnabled());
        // The handler is called directly, since the disabled button would swallow a real click.
        // This checks that the handler itself also refuses to go on without a chosen row.
        d->cmdOK_Click();
        // Read before Cancel, which closes the dialog in any case.
        stayed = d->isVisible();
        d->cmdCancel_Click();
    });
    PatientLookup lookup;
    QCOMPARE(lookup.FindHN(Session.Server), QString());
    QVERIFY(*tried);
    QVERIFY(stayed);
}

void tst_PatientLookup::noMatchSaysSo()
{
    QString info;
    auto tried = WhenModal<frmFindPatient>([&info](frmFindPatient* d) {
        d->txtName->setText(QStringLiteral("Nobody-by-this-name"));
        d->cmdFind_Click();
        info = d->lblInfo->text();
        QCOMPARE(d->lstPatients->topLevelItemCount(), 0);
        d->cmdCancel_Click();
    });
    PatientLookup lookup;
    QCOMPARE(lookup.FindHN(Session.Server), QString());
    QVERIFY(*tried);
    // Only the typed name is required in the message, so its wording may change.
    QVERIFY2(info.contains(QStringLiteral("Nobody-by-this-name")), qPrintable(info));
}

void tst_PatientLookup::longListIsCut()
{
    // Five patients more than the list may show. The HN is padded to a fixed length: i = 7 gives
    // 9900007.
    for (int i = 0; i < PatientLookup::kMaxRows + 5; ++i)
        fx_->AddPatient(QStringLiteral("99%1").arg(i, 5, 10, QLatin1Char('0')),
                        QStringLiteral("Crowd Member %1").arg(i));
    int rows = 0;
    QString info;
    auto tried = WhenModal<frmFindPatient>([&](frmFindPatient* d) {
        d->txtName->setText(QStringLiteral("Crowd"));
        d->cmdFind_Click();
        rows = d->lstPatients->topLevelItemCount();
        info = d->lblInfo->text();
        d->cmdCancel_Click();
    });
    PatientLookup lookup;
    lookup.FindHN(Session.Server);
    QVERIFY(*tried);
    // The list stops at the limit and the info line has to name that limit, so the user can tell
    // that rows were left out.
    QCOMPARE(rows, PatientLookup::kMaxRows);
    QVERIFY2(info.contains(QString::number(PatientLookup::kMaxRows)), qPrintable(info));
}

// No WhenModal step is registered, so the exception has to come before any dialog opens; an open
// dialog would wait for a user.
void tst_PatientLookup::noServerThrows()
{
    std::shared_ptr<DocumentServer> none;
    PatientLookup lookup;
    QVERIFY_THROWS_EXCEPTION(ServerError, lookup.FindHN(none));
}

void tst_PatientLookup::deadServerThrowsAfterDialog()
{
    // A server of its own, because stopping fx_ would break the tests that share it.
    ServerFixture gone;
    QVERIFY2(gone.Ok(), qPrintable(gone.Error()));
    QVERIFY(ConnectAs(gone.Host(), kViewerUser, kViewerPassword));
    // Stopped only after the login, so the session still holds a server object and the failure
    // first shows during the search.
    gone.Server().Stop();
    bool closed = false;
    auto tried = WhenModal<frmFindPatient>([&closed](frmFindPatient* d) {
        d->txtName->setText(QStringLiteral("Smith"));
        d->cmdFind_Click();
        // The failed search must close the dialog by itself. The error then leaves through FindHN
        // and not through the button's handler, as Qt doesn't support exceptions thrown across its
        // event loop.
        closed = !d->isVisible();
    });
    PatientLookup lookup;
    QVERIFY_THROWS_EXCEPTION(ServerError, lookup.FindHN(Session.Server));
    QVERIFY(*tried);
    QVERIFY(closed);
    // The wait cursor has to be taken back on the failing path too.
    QVERIFY(!QApplication::overrideCursor());
}

QTEST_MAIN(tst_PatientLookup)
#include "tst_patientlookup.moc"
