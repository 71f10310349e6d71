// The colour, display-resolution and printer dialogs: what they show on a
// fresh workstation and with stored values, their buttons, normalising of
// margins, and what OK and Cancel write.

#include "../app/MainWindowTestUtil.h"

#include "app/PictureButton.h"
#include "app/frmALogOff.h"
#include "search/UpDown.h"
#include "settings/frmBackColor.h"
#include "settings/frmIDisplay.h"
#include "settings/frmPrinterSet.h"
#include "viewer/Colors.h"
#include "viewer/frmMain.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>

using namespace dv;
using namespace dv::test;

namespace {

// Reads the raw text behind a key, not the typed readers, so a test sees exactly what a dialog
// wrote. A key that was not written comes back empty, and the Cancel tests rely on that.
QString Stored(const QString& section, const char* key)
{
    return GetSetting(section, QString::fromLatin1(key));
}

// Clicks a picture button as a person does.
void Press(PictureButton* b)
{
    QTest::mouseClick(b, Qt::LeftButton);
}

// Clicks an arrow of a spin control as a person does.
void Up(UpDown* spin)
{
    QTest::mouseClick(spin->UpButton(), Qt::LeftButton);
}
void Down(UpDown* spin)
{
    QTest::mouseClick(spin->DownButton(), Qt::LeftButton);
}

} // namespace

// The dialogs are mostly built on the stack and driven without exec(): a test stores values,
// builds the dialog, clicks, then looks at result() and at the store. The values have to be stored
// first, because the dialogs are expected to show them as soon as they are constructed.
class TestDisplayDialogs : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QtTest runs this before every test function and every data row, so a value saved by one row
    // cannot turn up as a stored value in the next.
    void init()
    {
        ClearSettings();
        ClearSession();
    }

    // With an empty store the dialog must show the built-in colours. The two sample labels are
    // checked through their palettes: lblTest carries the image background as its window colour,
    // lblTest2 the foreground as its text colour.
    void colourDialogDefaults()
    {
        frmBackColor d;
        QCOMPARE(d.windowTitle(), QStringLiteral("Color Settings"));
        QVERIFY(d.Chk1->isChecked());
        QCOMPARE(d.ImageBackColor(), QColor(255, 255, 192));
        QCOMPARE(d.AppBackColor(), QColor(0, 128, 128));
        QCOMPARE(d.AppForeColor(), QColor(128, 255, 255));
        QCOMPARE(d.lblTest->palette().color(QPalette::Window), QColor(255, 255, 192));
        QCOMPARE(d.lblTest2->palette().color(QPalette::WindowText), QColor(128, 255, 255));
    }

    void colourDialogOkWritesAllFour()
    {
        // A missing key would open the dialog with the box ticked. Storing 0 makes it open
        // unticked, so that the click below really turns it on and the 1 found at the end must
        // come from OK.
        SaveSetting(kSecWorkstation, QStringLiteral("Use Custom Color"), QStringLiteral("0"));
        frmMain form;
        frmBackColor d(&form);
        QVERIFY(!d.Chk1->isChecked());
        d.Chk1->click();
        QVERIFY(d.Chk1->font().bold());
        // Pick a back colour in the colour dialog, as a person would.
        auto picked = WhenModal<QColorDialog>([](QColorDialog* c) {
            c->setCurrentColor(QColor(10, 20, 30));
            c->accept();
        });
        // The colour dialog is modal and this click returns after it has closed, so the handler
        // above has to be in place beforehand. The flag shows that the handler ran; without that
        // check a picker that did not open would be noticed only through the colour.
        d.cmdAppBack1->click();
        QVERIFY(*picked);
        QCOMPARE(d.AppBackColor(), QColor(10, 20, 30));
        d.cmdFore->click(); // image background back to the default
        Press(d.cmdOK);
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QCOMPARE(Stored(kSecWorkstation, "Use Custom Color"), QStringLiteral("1"));
        // Stored colours are decimal numbers with red in the lowest byte and blue in the highest.
        // The default image background 255, 255, 192 is therefore 192 * 65536 + 255 * 256 + 255 =
        // 0xC0FFFF, written as 12648447.
        QCOMPARE(Stored(kSecWorkstation, "Image Back Color"), QString::number(0xC0FFFF));
        QCOMPARE(Stored(kSecWorkstation, "Back Color"), QString::number(LongFromColor(QColor(10, 20, 30))));
        // The fore colour was not touched in this test, yet its key is written too: OK stores all
        // four values, changed or not. The default 128, 255, 255 has its red, 0x80, in the lowest
        // byte.
        QCOMPARE(Stored(kSecWorkstation, "Fore Color"), QString::number(0xFFFF80));
        // The panes take the new colour at once.
        QCOMPARE(form.ListBar->BackColor(), QColor(10, 20, 30));
    }

    // Two cancels are checked here: rejecting the colour picker must leave the dialog's colour
    // alone, and rejecting the dialog must leave the store alone.
    void colourDialogCancelWritesNothing()
    {
        frmBackColor d;
        auto cancelled = WhenModal<QColorDialog>([](QColorDialog* c) {
            c->setCurrentColor(QColor(1, 2, 3));
            c->reject();
        });
        d.cmdBack->click();
        QVERIFY(*cancelled);
        // The picker had 1, 2, 3 as its current colour when it was rejected, so this fails if the
        // dialog takes the colour without looking at how the picker ended.
        QCOMPARE(d.ImageBackColor(), QColor(255, 255, 192));
        d.cmdAppBack2->click();
        // Gives Cancel a changed tick to throw away. Afterwards the key must still be missing, not
        // hold 0.
        d.Chk1->setChecked(false);
        Press(d.cmdCancel);
        QCOMPARE(d.result(), int(QDialog::Rejected));
        QVERIFY(Stored(kSecWorkstation, "Use Custom Color").isEmpty());
        QVERIFY(Stored(kSecWorkstation, "Back Color").isEmpty());
    }

    // The key goes to the dialog itself, and QDialog answers Escape with a reject. The missing
    // Image DPI key shows that closing this way does not save the defaults on display.
    void escapeClosesAsCancel()
    {
        frmIDisplay d;
        d.show();
        QTest::keyClick(&d, Qt::Key_Escape);
        QCOMPARE(d.result(), int(QDialog::Rejected));
        QVERIFY(Stored(kSecUserScreen, "Image DPI").isEmpty());
    }

    // Two ranges meet in this table: the wider one the settings readers accept, and the narrower
    // one the arrows move in. A value that fails the first is replaced by the default; a value
    // that fails just the second is shown as it is.
    void displayDialogShowsStoredOrDefaults_data()
    {
        QTest::addColumn<QString>("image");
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("shownImage");
        QTest::addColumn<QString>("shownScreen");
        QTest::newRow("fresh") << QString() << QString() << QStringLiteral("300") << QStringLiteral("72");
        QTest::newRow("stored") << QStringLiteral("200") << QStringLiteral("96") << QStringLiteral("200")
                                << QStringLiteral("96");
        // Both numbers are one above the highest the readers accept, 700 and 200, so the dialog
        // gets the defaults 300 and 72 instead.
        QTest::newRow("out of reader range")
            << QStringLiteral("701") << QStringLiteral("201") << QStringLiteral("300") << QStringLiteral("72");
        // The spins run from 100 to 500 and from 50 to 100, so 700 and 20 lie outside them. They
        // must still be shown, and written back by OK, without being pulled into the range.
        QTest::newRow("outside spin range")
            << QStringLiteral("700") << QStringLiteral("20") << QStringLiteral("700") << QStringLiteral("20");
    }
    void displayDialogShowsStoredOrDefaults()
    {
        QFETCH(QString, image);
        QFETCH(QString, screen);
        QFETCH(QString, shownImage);
        QFETCH(QString, shownScreen);
        // An empty column stands for a missing key, so nothing is saved for it. Saving empty text
        // would test a different case.
        if (!image.isEmpty())
            SaveSetting(kSecUserScreen, QStringLiteral("Image DPI"), image);
        if (!screen.isEmpty())
            SaveSetting(kSecUserScreen, QStringLiteral("Screen DPI"), screen);
        frmIDisplay d;
        QCOMPARE(d.windowTitle(), QStringLiteral("Image Display Settings"));
        QCOMPARE(d.Text1->text(), shownImage);
        QCOMPARE(d.Text2->text(), shownScreen);
        // The box takes no typing, so the checks on the spins' ranges cannot be bypassed from the
        // keyboard.
        QVERIFY(d.Text1->isReadOnly());
        // OK without touching anything writes back what was shown.
        Press(d.cmdOK);
        QCOMPARE(Stored(kSecUserScreen, "Image DPI"), shownImage);
        QCOMPARE(Stored(kSecUserScreen, "Screen DPI"), shownScreen);
    }

    // The starting values sit one step from a limit. Image DPI moves by 10, so 490 goes to 500 and
    // stays there; Screen DPI moves by 1, so 51 goes to 50 and stays there.
    void displayDialogSpinsAndDefaults()
    {
        SaveSetting(kSecUserScreen, QStringLiteral("Image DPI"), QStringLiteral("490"));
        SaveSetting(kSecUserScreen, QStringLiteral("Screen DPI"), QStringLiteral("51"));
        frmIDisplay d;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        Up(d.UpDown1);
        QCOMPARE(d.Text1->text(), QStringLiteral("500"));
        Up(d.UpDown1);
        QCOMPARE(d.Text1->text(), QStringLiteral("500")); // the spin's top
        Down(d.UpDown2);
        QCOMPARE(d.Text2->text(), QStringLiteral("50"));
        Down(d.UpDown2);
        QCOMPARE(d.Text2->text(), QStringLiteral("50"));
        d.cmdDefault1->click();
        d.cmdDefault2->click();
        QCOMPARE(d.Text1->text(), QStringLiteral("300"));
        QCOMPARE(d.Text2->text(), QStringLiteral("72"));
        // The default button must reset the number the spin counts from, not just the text. If the
        // spin still held 500, this click would show 500 again instead of 310.
        Up(d.UpDown1);
        QCOMPARE(d.Text1->text(), QStringLiteral("310"));
        Press(d.cmdOK);
        QCOMPARE(Stored(kSecUserScreen, "Image DPI"), QStringLiteral("310"));
        QCOMPARE(Stored(kSecUserScreen, "Screen DPI"), QStringLiteral("72"));
    }

    // A stored number outside the spin's range shows as stored; the first
    // click of either arrow brings it into the range, by the one rule the
    // spin controls share.
    void spinBringsStoredValueIntoRange_data()
    {
        QTest::addColumn<QString>("dialog"); // "image", "screen" (frmIDisplay) or "log off" (frmALogOff)
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("up");
        QTest::addColumn<QString>("shown"); // after the first click
        // The rule in all the rows: the stored value is first moved to the nearest end of the
        // range, then one step is taken, and the result is kept in the range. Here 700 becomes
        // 500, the step up would give 510, and the top holds it at 500. In the next row the step
        // down from 500 gives 490.
        QTest::newRow("image 700, up") << "image"
                                       << "700" << true << "500";
        QTest::newRow("image 700, down") << "image"
                                         << "700" << false << "490";
        QTest::newRow("image 50, down") << "image"
                                        << "50" << false << "100";
        // At the low end, 50 is first moved to 100 and the step up makes it 110. Stepping from the
        // stored number instead would give 60, still outside the range.
        QTest::newRow("image 50, up") << "image"
                                      << "50" << true << "110";
        QTest::newRow("screen 200, up") << "screen"
                                        << "200" << true << "100";
        // The screen spin follows the same rule with a step of 1: 200 becomes 100, then 99.
        QTest::newRow("screen 200, down") << "screen"
                                          << "200" << false << "99";
        QTest::newRow("screen 30, down") << "screen"
                                         << "30" << false << "50";
        QTest::newRow("screen 30, up") << "screen"
                                       << "30" << true << "51";
        // The log off spin runs from 0 to 30. Stored values of 45 and -5 are both shown as they
        // are until an arrow is clicked.
        QTest::newRow("log off 45, up") << "log off"
                                        << "45" << true << "30";
        QTest::newRow("log off -5, down") << "log off"
                                          << "-5" << false << "0";
    }
    void spinBringsStoredValueIntoRange()
    {
        QFETCH(QString, dialog);
        QFETCH(QString, stored);
        QFETCH(bool, up);
        QFETCH(QString, shown);
        // Owns the dialog whichever kind it is. The box and spin pointers belong to that dialog
        // and are valid no longer than it is; they are taken through the concrete type because
        // QDialog does not have these members.
        std::unique_ptr<QDialog> d;
        QLineEdit* box = nullptr;
        UpDown* spin = nullptr;
        if (dialog == QLatin1String("log off")) {
            SaveSetting(kSecWorkstation, QStringLiteral("Auto Log Off"), stored);
            auto* form = new frmALogOff;
            d.reset(form);
            box = form->Text1;
            spin = form->UpDown1;
        } else {
            const bool image = dialog == QLatin1String("image");
            SaveSetting(kSecUserScreen, image ? QStringLiteral("Image DPI") : QStringLiteral("Screen DPI"), stored);
            auto* form = new frmIDisplay;
            d.reset(form);
            box = image ? form->Text1 : form->Text2;
            spin = image ? form->UpDown1 : form->UpDown2;
        }
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        // The number must still be out of range at this point. Without this check, a dialog that
        // clamps on opening could pass some of the rows.
        QCOMPARE(box->text(), stored);
        up ? Up(spin) : Down(spin);
        QCOMPARE(box->text(), shown);
    }

    // A finite number is written with two decimals, and anything else becomes 0.50. No lower limit
    // is applied: zero and negative margins keep their value.
    void marginNormalising_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::newRow("letters") << QStringLiteral("abc") << QStringLiteral("0.50");
        QTest::newRow("one") << QStringLiteral("1") << QStringLiteral("1.00");
        QTest::newRow("spaces around") << QStringLiteral("  0.3 ") << QStringLiteral("0.30");
        QTest::newRow("negative kept") << QStringLiteral("-0.25") << QStringLiteral("-0.25");
        QTest::newRow("zero") << QStringLiteral("0") << QStringLiteral("0.00");
        QTest::newRow("empty") << QString() << QStringLiteral("0.50");
        // Qt's number parser accepts inf as a valid number, so a successful parse is not enough.
        // The result also has to be tested for being finite, or this text would get through.
        QTest::newRow("not finite") << QStringLiteral("inf") << QStringLiteral("0.50");
    }
    void marginNormalising()
    {
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QCOMPARE(NormalizeMargin(typed), shown);
    }

    void marginBoxNormalisesOnLeaving()
    {
        frmPrinterSet d;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        d.activateWindow();
        // Waiting for the focus and then for the selection matters, because both may arrive
        // through the event loop after this call.
        d.Text1[0]->setFocus();
        QTRY_VERIFY(d.Text1[0]->hasFocus());
        QTRY_COMPARE(d.Text1[0]->selectedText(), QStringLiteral("0.50")); // entering selects all
        // The typed characters replace the selected 0.50. If nothing were selected they would be
        // inserted into it and the result would be a different text.
        QTest::keyClicks(d.Text1[0], QStringLiteral(" 0.3 "));
        // Moving to the other box is what sets off the normalising of the first one, turning the
        // typed text with its spaces into 0.30.
        d.Text1[1]->setFocus();
        QTRY_COMPARE(d.Text1[0]->text(), QStringLiteral("0.30"));
    }

    void marginsShownFromStore_data()
    {
        QTest::addColumn<QString>("x");
        QTest::addColumn<QString>("y");
        QTest::addColumn<QString>("shownX");
        QTest::addColumn<QString>("shownY");
        QTest::newRow("missing") << QString() << QString() << QStringLiteral("0.50") << QStringLiteral("0.50");
        QTest::newRow("stored") << QStringLiteral("1.2") << QStringLiteral("0.75") << QStringLiteral("1.20")
                                << QStringLiteral("0.75");
        // When the stored x cannot be read, y falls back as well, although 0.75 is a good number.
        // This holds for reading the store; on OK the two boxes are normalised separately, as
        // marginsOkNormalisesAndWrites checks.
        QTest::newRow("x not a number spoils both")
            << QStringLiteral("wide") << QStringLiteral("0.75") << QStringLiteral("0.50") << QStringLiteral("0.50");
    }
    void marginsShownFromStore()
    {
        QFETCH(QString, x);
        QFETCH(QString, y);
        QFETCH(QString, shownX);
        QFETCH(QString, shownY);
        if (!x.isEmpty())
            SaveSetting(kSecPrinter, QStringLiteral("IndentX"), x);
        if (!y.isEmpty())
            SaveSetting(kSecPrinter, QStringLiteral("IndentY"), y);
        frmPrinterSet d;
        QCOMPARE(d.windowTitle(), QStringLiteral("Printer Settings"));
        QCOMPARE(d.Text1[0]->text(), shownX);
        QCOMPARE(d.Text1[1]->text(), shownY);
    }

    // The texts are set without moving the focus, so the normalising on leaving a box does not
    // come into play and OK has to do it. The bad y becomes 0.50 and does not affect the x of
    // 1.00.
    void marginsOkNormalisesAndWrites()
    {
        frmPrinterSet d;
        d.Text1[0]->setText(QStringLiteral("1"));
        d.Text1[1]->setText(QStringLiteral("x"));
        Press(d.cmdOK);
        QCOMPARE(Stored(kSecPrinter, "IndentX"), QStringLiteral("1.00"));
        QCOMPARE(Stored(kSecPrinter, "IndentY"), QStringLiteral("0.50"));
    }

    void marginsCancelWritesNothing()
    {
        frmPrinterSet d;
        d.Text1[0]->setText(QStringLiteral("2"));
        Press(d.cmdCancel);
        // The button must not report a set Value once its click is over.
        QVERIFY(!d.cmdCancel->Value());
        QVERIFY(Stored(kSecPrinter, "IndentX").isEmpty());
    }

    // The menu items open the dialogs with the idle timer off meanwhile.
    void menuOpensDialogWithIdleTimerOff()
    {
        frmMain form;
        // Starts as false, so the test also fails when the handler does not run.
        bool timerWasOff = false;
        auto found = WhenModal<frmIDisplay>([&](frmIDisplay* d) {
            timerWasOff = !form.tmrALogOff->isActive();
            d->reject();
        });
        // This call does not return until the handler has rejected the dialog. The handler may
        // therefore refer to the local variables of this test.
        form.mnuConfigIDisplay->trigger();
        QVERIFY(*found);
        QVERIFY(timerWasOff);
        // The timer has to run again after a rejected dialog too, otherwise idle log off would
        // stay disabled for the rest of the session.
        QVERIFY(form.tmrALogOff->isActive());
    }
};

// Widgets need a QApplication, which this macro creates. The moc file is included below because
// the test class is declared in this source file and not in a header.
QTEST_MAIN(TestDisplayDialogs)
#include "tst_displaydialogs.moc"
