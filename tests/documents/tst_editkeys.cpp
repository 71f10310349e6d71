// Editing a document's keys: the Edit Document dialog against a real server.

#include "MaintenanceHarness.h"

#include "app/PictureButton.h"
#include "documents/EditKeys.h"
#include "documents/frmEditKey.h"

#include <QComboBox>
#include <QLineEdit>
#include <QTest>

using namespace dv;
using namespace dv::test;

// The first two tests fill CurrentDoc by hand and build the dialog alone. The others store
// documents on the server, open the visit, make one document current and start editing through the
// status bar or EditCurrentDocument. Both return after the dialog has closed, so a watch set up
// beforehand plays the user.
class TestEditKeys : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { ResetClientState(); }
    void cleanup() { ResetClientState(); }

    void opensOnTheDocumentsCodes_data();
    void opensOnTheDocumentsCodes();
    void commentStopsAt255Characters();
    void noDialogWithoutDocumentOrRight_data();
    void noDialogWithoutDocumentOrRight();
    void okStoresTrimmedKeysAndRelistsSorted();
    void refusalKeepsTheDialogOpen();
    void escapeClosesWithoutChange();
};

// Codes count from 1 and follow the order of the entries, so code n selects index n - 1: type 14
// is index 13, the last of 14 entries.
void TestEditKeys::opensOnTheDocumentsCodes_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("source");
    QTest::addColumn<QString>("levelText");
    QTest::addColumn<QString>("typeText");
    QTest::addColumn<QString>("sourceText");
    QTest::newRow("restricted transfer summary scanned image") << 2 << 14 << 1 << "R - Restricted"
                                                               << "TS - Transfer Summary"
                                                               << "SI - Scanned Image";
    QTest::newRow("first and last codes") << 3 << 1 << 8 << "VR - Very Restricted"
                                          << "AR - Autopsy-Report"
                                          << "OD - Other Application Data";
    // Code 0 gives index -1, which a combo box shows as empty text.
    QTest::newRow("code 0 leaves no selection") << 0 << 0 << 0 << ""
                                                << ""
                                                << "";
    // 9, 15 and 9 lie beyond the 3, 14 and 8 entries. They must not clear the boxes; the entries
    // preselected beforehand stay.
    QTest::newRow("unknown codes keep the preselection") << 9 << 15 << 9 << "U - Usual Control"
                                                         << "CS - Consultation"
                                                         << "SC - Scanned Document";
}

void TestEditKeys::opensOnTheDocumentsCodes()
{
    QFETCH(int, level);
    QFETCH(int, type);
    QFETCH(int, source);
    // The current document has to be set before the dialog is constructed, because the fields are
    // already filled when the constructor returns.
    CurrentDoc.CurrentDocName = QStringLiteral("Discharge letter");
    CurrentDoc.CurrentDocKind = 1;
    CurrentDoc.CurrentDocLevel = level;
    CurrentDoc.CurrentDocType = type;
    CurrentDoc.CurrentDocSource = source;

    frmEditKey dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Edit Document"));
    QCOMPARE(dialog.Text1->text(), QStringLiteral("Discharge letter"));
    // The whole comment is selected, so typing replaces it.
    QCOMPARE(dialog.Text1->selectedText(), QStringLiteral("Discharge letter"));
    QCOMPARE(dialog.Combo1->count(), 3);
    QCOMPARE(dialog.Combo2->count(), 14);
    QCOMPARE(dialog.Combo3->count(), 8);
    QVERIFY(!dialog.Combo1->isEditable());
    QTEST(dialog.Combo1->currentText(), "levelText");
    QTEST(dialog.Combo2->currentText(), "typeText");
    QTEST(dialog.Combo3->currentText(), "sourceText");
}

void TestEditKeys::commentStopsAt255Characters()
{
    CurrentDoc.CurrentDocName = QString();
    frmEditKey dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.Text1->setFocus();
    // Typed key by key, as the limit applies to user input: the 256th character must have no
    // effect.
    QTest::keyClicks(dialog.Text1, QString(256, QLatin1Char('x')));
    QCOMPARE(dialog.Text1->text().size(), 255);
}

// Each row lacks one of the two conditions: the clerk has the right but no current document, the
// other user has a document but not the right.
void TestEditKeys::noDialogWithoutDocumentOrRight_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("withDocument");
    QTest::newRow("no current document") << kClerkUser << kClerkPassword << false;
    QTest::newRow("user may not add documents") << kViewerUser << kViewerPassword << true;
}

void TestEditKeys::noDialogWithoutDocumentOrRight()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, withDocument);
    ViewerOnServer viewer(qPrintable(user), qPrintable(password));
    QVERIFY2(viewer.Ok(), qPrintable(viewer.error));
    viewer.AddDoc(1, QStringLiteral("Page one"));
    viewer.Search();
    QVERIFY(viewer.OpenVisit());
    // Without this step the visit is open and lists a document, but none is current.
    if (withDocument)
        ViewerOnServer::MakeCurrent(1, 1);
    MessageLog& messages = viewer.messages;
    messages.shown.clear();
    // The double click runs its dialog before it returns: none by then, none at all.
    WhenModal<frmEditKey> modal([](frmEditKey* d) { d->reject(); });
    viewer.form->StatusBar1_PanelDblClick(kPanelDocName);
    QVERIFY(!modal.ran);
    QVERIFY(messages.shown.isEmpty());
    // Limited to the clerk's row, since the other user would not get the dialog even with a
    // document.
    if (!withDocument) {
        // With a current document the same watch sees the dialog.
        ViewerOnServer::MakeCurrent(1, 1);
        viewer.form->StatusBar1_PanelDblClick(kPanelDocName);
        QVERIFY(modal.ran);
    }
}

void TestEditKeys::okStoresTrimmedKeysAndRelistsSorted()
{
    ViewerOnServer viewer;
    QVERIFY2(viewer.Ok(), qPrintable(viewer.error));
    // Level 1, type 3, source 2. They differ from each other so that a mix-up between the three
    // boxes would be noticed.
    viewer.AddDoc(1, QStringLiteral("Bravo"), 1, 3, 2);
    viewer.AddDoc(1, QStringLiteral("Delta"));
    viewer.AddDoc(1, QStringLiteral("Foxtrot"));
    viewer.Search();
    QVERIFY(viewer.OpenVisit());
    QCOMPARE(viewer.Listed(1), (QStringList{"Bravo", "Delta", "Foxtrot"}));
    ViewerOnServer::MakeCurrent(1, 1);

    MessageLog& messages = viewer.messages;
    messages.shown.clear();
    bool seenCodes = false;
    WhenModal<frmEditKey> modal([&seenCodes](frmEditKey* d) {
        // Indexes 0, 2 and 1 are the stored codes 1, 3 and 2, each less one.
        seenCodes = d->Combo1->currentIndex() == 0 && d->Combo2->currentIndex() == 2 && d->Combo3->currentIndex() == 1;
        d->Text1->setFocus();
        d->Text1->selectAll();
        // Replaces the selected "Bravo". The spaces on both sides must be gone from the stored
        // comment.
        QTest::keyClicks(d->Text1, QStringLiteral("  Echo  "));
        // Index 13 is stored as type 14 and index 0 of the next box as source 1. The level is left
        // alone and must remain 1.
        d->Combo2->setCurrentIndex(13);
        d->Combo3->setCurrentIndex(0);
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
    });
    viewer.form->StatusBar1_PanelDblClick(kPanelType);
    QVERIFY(modal.ran);
    QVERIFY(seenCodes);
    // value(0) yields an empty message when the list is empty, where front() would not be allowed.
    QVERIFY2(messages.shown.isEmpty(), qPrintable(messages.shown.value(0).text));
    QVERIFY(!QApplication::activeModalWidget());

    // Echo sorts between Delta and Foxtrot, while Bravo came first, so a list that kept its old
    // order would fail here.
    QCOMPARE(viewer.StoredComments(1), (QStringList{"Delta", "Echo", "Foxtrot"}));
    for (const FixtureDocument& d : viewer.fx.Documents(viewer.visit.id)) {
        if (d.comment == QLatin1String("Echo")) {
            QCOMPARE(d.type, 14);
            QCOMPARE(d.source, 1);
            QCOMPARE(d.level, 1);
        }
    }
    // Re-read: the new name in its sorted place, no document current.
    QCOMPARE(viewer.Listed(1), (QStringList{"Delta", "Echo", "Foxtrot"}));
    QVERIFY(CurrentDoc.CurrentDocName.isEmpty());
}

void TestEditKeys::refusalKeepsTheDialogOpen()
{
    ViewerOnServer viewer;
    QVERIFY2(viewer.Ok(), qPrintable(viewer.error));
    viewer.AddDoc(2, QStringLiteral("Lab results"));
    viewer.Search();
    QVERIFY(viewer.OpenVisit());
    ViewerOnServer::MakeCurrent(2, 1);

    MessageLog& messages = viewer.messages;
    messages.shown.clear();
    bool stillOpen = false;
    QString keptText;
    WhenModal<frmEditKey> modal([&](frmEditKey* d) {
        // Blanks alone become an empty comment once trimmed, and the save is refused.
        d->Text1->setText(QStringLiteral("   "));
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
        stillOpen = d->isVisible();
        keptText = d->Text1->text();
        // Closes the dialog that the refusal left open; EditCurrentDocument would not return
        // otherwise.
        QTest::mouseClick(d->cmdCancel, Qt::LeftButton);
    });
    EditCurrentDocument();
    QCOMPARE(messages.Count(QStringLiteral("Error")), 1);
    QVERIFY(!messages.shown.front().text.isEmpty());
    QCOMPARE(messages.shown.front().style, vbOKOnly + vbExclamation);
    QVERIFY(stillOpen);
    // The field held three spaces and is now empty: the trimmed text is put back into it even
    // though saving failed.
    QCOMPARE(keptText, QString());
    QCOMPARE(viewer.StoredComments(2), QStringList{"Lab results"});
}

void TestEditKeys::escapeClosesWithoutChange()
{
    ViewerOnServer viewer;
    QVERIFY2(viewer.Ok(), qPrintable(viewer.error));
    viewer.AddDoc(1, QStringLiteral("Consent form"));
    viewer.Search();
    QVERIFY(viewer.OpenVisit());
    ViewerOnServer::MakeCurrent(1, 1);
    MessageLog& messages = viewer.messages;
    messages.shown.clear();
    WhenModal<frmEditKey> modal([](frmEditKey* d) {
        d->Text1->setText(QStringLiteral("Changed"));
        // The key goes to a combo box, not to the dialog itself, so Escape has to work from
        // whichever field has the focus.
        QTest::keyClick(d->Combo2, Qt::Key_Escape);
    });
    EditCurrentDocument();
    QVERIFY(modal.ran);
    QVERIFY(!QApplication::activeModalWidget());
    // The changed text was never confirmed, so both the server and the list keep the old comment.
    QCOMPARE(viewer.StoredComments(1), QStringList{"Consent form"});
    QCOMPARE(viewer.Listed(1), QStringList{"Consent form"});
}

// As the class is declared in this source file, its moc output must be included below it for the
// slots to be found.
QTEST_MAIN(TestEditKeys)
#include "tst_editkeys.moc"
