// Deleting documents: the drag onto TrashZone and the Delete Document(s)
// dialog, against a real server.

#include "MaintenanceHarness.h"

#include "app/PictureButton.h"
#include "documents/frmMultiDel.h"

#include <QDropEvent>
#include <QImage>
#include <QListWidget>
#include <QMimeData>
#include <QTest>

using namespace dv;
using namespace dv::test;

namespace {

// Title of the box shown when a drop arrives without exactly Shift and Ctrl held.
const QString kPingPong = QStringLiteral("Ping Pong !");
// Title of the confirmation question. The answer callback compares against it, so that the delete
// question can be answered differently from other boxes.
const QString kDeleteTitle = QStringLiteral("Delete Document");

// Counts the audit rows that begin with "read-documents|". The count is meaningful as a
// difference: tests take it before an action and expect it to rise by 1 when the lists are
// re-read, or to stay the same when nothing was deleted.
int ReadsOf(const ServerFixture& fx)
{
    int n = 0;
    for (const QString& row : fx.AuditRows())
        n += row.startsWith(QLatin1String("read-documents|")) ? 1 : 0;
    return n;
}

// A viewer on the patient's visit with three images and two objects.
struct DeleteScene {
    // Adds the documents out of alphabetical order on purpose. The lists show them sorted, so the
    // positions used below are Alpha 1, Bravo 2, Charlie 3 among the images and Letter 1, Notes 2
    // among the objects. The documents must be stored before the visit is opened, otherwise the
    // lists would not hold them.
    DeleteScene()
    {
        // Leaves ok false, so each test stops at its first check and prints the viewer's error.
        if (!viewer.Ok())
            return;
        viewer.AddDoc(1, QStringLiteral("Charlie"));
        viewer.AddDoc(1, QStringLiteral("Alpha"));
        viewer.AddDoc(1, QStringLiteral("Bravo"));
        viewer.AddDoc(2, QStringLiteral("Notes"));
        viewer.AddDoc(2, QStringLiteral("Letter"));
        viewer.Search();
        ok = viewer.OpenVisit();
        // Drops what was logged while setting up, so that tests can compare the message count with
        // exact numbers.
        viewer.messages.shown.clear();
    }
    ViewerOnServer viewer;
    bool ok = false;
};

} // namespace

// Each test builds its own scene and then reaches the deletion code in one of two ways: by calling
// TrashZone_Drop or TrashZone_Click directly with a chosen key state, or by sending real mouse and
// drop events to the zone. Results are checked on the server through StoredComments and on screen
// through Listed, because either could be right while the other is stale.
class TestDelete : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The code under test keeps its state in globals such as Documents, Session and Deleting, so
    // they are reset on both sides of each test.
    void init() { ResetClientState(); }
    void cleanup() { ResetClientState(); }

    void dragCarriesTheMarkerAndPosition();
    void dropWithoutExactlyShiftCtrl_data();
    void dropWithoutExactlyShiftCtrl();
    void dropOffersAndDeletes_data();
    void dropOffersAndDeletes();
    void dropOfOtherTextIsIgnored_data();
    void dropOfOtherTextIsIgnored();
    void dropAfterANewSearchDeletesNothing();
    void realDropEventReachesTheZone_data();
    void realDropEventReachesTheZone();
    void clickWithoutAllThreeKeysDoesNothing();
    void dialogDeletesTickedDocuments();
    void dialogStopsAndRefusesClose();
    void dialogMarksRefusals();
};

void TestDelete::dragCarriesTheMarkerAndPosition()
{
    DeleteScene scene;
    QVERIFY2(scene.ok, qPrintable(scene.viewer.error));
    Qt::DropActions effects;
    // Group 1, item 2. The text carries the position but not the group, so the drop has to take
    // the group from the list bar. The caller owns the returned data.
    std::unique_ptr<QMimeData> data(scene.viewer.form->ListBar->BuildDragData(1, 2, &effects));
    QVERIFY(data);
    QCOMPARE(data->text(), QStringLiteral("Tormel-frmMain-ListBar2"));
    QCOMPARE(effects, Qt::DropActions(Qt::MoveAction));
}

// The number is a sum of key bits: Shift 1, Ctrl 2, Alt 4. The accepted value 3 is left out here,
// and 7 shows that an extra Alt is refused too.
void TestDelete::dropWithoutExactlyShiftCtrl_data()
{
    QTest::addColumn<int>("shift");
    QTest::newRow("no key") << 0;
    QTest::newRow("shift only") << 1;
    QTest::newRow("ctrl only") << 2;
    QTest::newRow("alt only") << 4;
    QTest::newRow("shift ctrl alt") << 7;
}

void TestDelete::dropWithoutExactlyShiftCtrl()
{
    QFETCH(int, shift);
    DeleteScene scene;
    QVERIFY2(scene.ok, qPrintable(scene.viewer.error));
    // The text is a valid drag of the first image, so the key state is the one thing that can stop
    // this drop.
    TrashZone_Drop(ListBarDragText(1), true, static_cast<int16_t>(shift));
    QCOMPARE(scene.viewer.messages.shown.size(), 1);
    const ShownMessage m = scene.viewer.messages.shown.front();
    QCOMPARE(m.title, kPingPong);
    QCOMPARE(m.text, QStringLiteral("Hey ! .... This is a tough job, เน๊อะ"));
    QCOMPARE(m.style, vbOKOnly + vbExclamation);
    QCOMPARE(scene.viewer.StoredComments(1), (QStringList{"Alpha", "Bravo", "Charlie"}));
}

// The position is looked up in the open group: "ListBar1" means Letter with group 2 open and Alpha
// with group 1 open. The question must name the document that was found.
void TestDelete::dropOffersAndDeletes_data()
{
    QTest::addColumn<int>("group");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("question");
    QTest::addColumn<QStringList>("imagesAfter");
    QTest::addColumn<QStringList>("objectsAfter");
    const QStringList images{"Alpha", "Bravo", "Charlie"};
    const QStringList objects{"Letter", "Notes"};
    QTest::newRow("image confirmed") << 1 << "Tormel-frmMain-ListBar2" << int(vbOK) << "[Bravo]"
                                     << QStringList{"Alpha", "Charlie"} << objects;
    QTest::newRow("object confirmed") << 2 << "Tormel-frmMain-ListBar1" << int(vbOK) << "[Letter]" << images
                                      << QStringList{"Notes"};
    QTest::newRow("confirmation cancelled")
        << 1 << "Tormel-frmMain-ListBar3" << int(vbCancel) << "[Charlie]" << images << objects;
    // Nothing in the text tells where the drag began, so matching text counts as a drag from the
    // list bar.
    QTest::newRow("text from another program")
        << 1 << "Tormel-frmMain-ListBar1" << int(vbOK) << "[Alpha]" << QStringList{"Bravo", "Charlie"} << objects;
}

void TestDelete::dropOffersAndDeletes()
{
    QFETCH(int, group);
    QFETCH(QString, text);
    QFETCH(int, answer);
    QFETCH(QString, question);
    DeleteScene scene;
    QVERIFY2(scene.ok, qPrintable(scene.viewer.error));
    scene.viewer.OpenGroup(group);
    // The row's answer goes to the delete question alone. Any other box would get OK and then show
    // up in the message count below.
    scene.viewer.messages.respond = [answer](const ShownMessage& m) {
        return m.title == kDeleteTitle ? answer : int(vbOK);
    };
    const int readsBefore = ReadsOf(scene.viewer.fx);
    // 3 is Shift (1) plus Ctrl (2).
    TrashZone_Drop(text, true, 3);
    QCOMPARE(scene.viewer.messages.shown.size(), 1);
    const ShownMessage m = scene.viewer.messages.shown.front();
    QCOMPARE(m.title, kDeleteTitle);
    QCOMPARE(m.text, QStringLiteral("Do you really want to delete ") + question + QStringLiteral(" ?"));
    // With an OK/Cancel box the second button is Cancel, so pressing Enter without reading does
    // not delete.
    QCOMPARE(m.style, vbOKCancel + vbQuestion + vbDefaultButton2);
    QTEST(scene.viewer.StoredComments(1), "imagesAfter");
    QTEST(scene.viewer.StoredComments(2), "objectsAfter");
    // A confirmed deletion re-reads the visit once, and both groups on screen must then match the
    // server. A cancelled one must not cause a read.
    if (answer == vbOK) {
        QCOMPARE(ReadsOf(scene.viewer.fx), readsBefore + 1);
        QTEST(scene.viewer.Listed(1), "imagesAfter");
        QTEST(scene.viewer.Listed(2), "objectsAfter");
    } else {
        QCOMPARE(ReadsOf(scene.viewer.fx), readsBefore);
    }
}

// The group holds three images, so positions 1 to 3 are valid and 0, 4 and -1 fall just outside.
// "hello 2" ends in a usable number but lacks the marker, and "ListBarTwo" has the marker without
// a number.
void TestDelete::dropOfOtherTextIsIgnored_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("hasText");
    QTest::newRow("no text at all") << "" << false;
    QTest::newRow("text without the marker") << "hello 2" << true;
    QTest::newRow("marker without a number") << "Tormel-frmMain-ListBarTwo" << true;
    QTest::newRow("position 0") << "Tormel-frmMain-ListBar0" << true;
    QTest::newRow("position past the group") << "Tormel-frmMain-ListBar4" << true;
    QTest::newRow("negative position") << "Tormel-frmMain-ListBar-1" << true;
}

void TestDelete::dropOfOtherTextIsIgnored()
{
    QFETCH(QString, text);
    QFETCH(bool, hasText);
    DeleteScene scene;
    QVERIFY2(scene.ok, qPrintable(scene.viewer.error));
    // The keys are right (3), so it is the text that gets refused, and without a message, unlike a
    // drop with the wrong keys.
    TrashZone_Drop(text, hasText, 3);
    QVERIFY(scene.viewer.messages.shown.isEmpty());
    QCOMPARE(scene.viewer.StoredComments(1), (QStringList{"Alpha", "Bravo", "Charlie"}));
}

void TestDelete::dropAfterANewSearchDeletesNothing()
{
    DeleteScene scene;
    QVERIFY2(scene.ok, qPrintable(scene.viewer.error));
    // Another patient: the list bar is emptied, the arrays still hold the
    // first visit's documents and the visit fields still name it.
    scene.viewer.fx.AddPatient(QStringLiteral("4790009"), QStringLiteral("Other Patient"));
    scene.viewer.Search(QStringLiteral("4790009"));
    // Confirms the stale state this test depends on: three images still in the arrays, none in the
    // list. Without it the checks below could pass for the wrong reason.
    QCOMPARE(Documents.ImageCount, int16_t(3));
    QCOMPARE(scene.viewer.form->ListBar->ItemCount(1), 0);
    scene.viewer.messages.shown.clear();
    TrashZone_Drop(ListBarDragText(1), true, 3);
    QVERIFY(scene.viewer.messages.shown.isEmpty());
    // The handler is called directly, with no mouse event to record the keys, so the state for
    // Shift, Ctrl and Alt (1 + 2 + 4) is set by hand.
    Deleting.TrashShiftState = 7;
    // The click runs its dialog before it returns: none by then, none at all.
    WhenModal<frmMultiDel> modal([](frmMultiDel* d) { d->reject(); });
    TrashZone_Click();
    QVERIFY(!modal.ran);
    QCOMPARE(scene.viewer.StoredComments(1), (QStringList{"Alpha", "Bravo", "Charlie"}));
    // Back on the first patient's visit the same click offers the dialog,
    // seen by the same watch.
    scene.viewer.Search();
    QVERIFY(scene.viewer.OpenVisit());
    Deleting.TrashShiftState = 7;
    TrashZone_Click();
    QVERIFY(modal.ran);
    // The watch rejects the dialog, so offering it must leave the documents in place.
    QCOMPARE(scene.viewer.StoredComments(1), (QStringList{"Alpha", "Bravo", "Charlie"}));
}

void TestDelete::realDropEventReachesTheZone_data()
{
    QTest::addColumn<bool>("withKeys");
    QTest::addColumn<bool>("asText");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("imagesAfter");
    QTest::newRow("document dragged with shift and ctrl")
        << true << true << kDeleteTitle << QStringList{"Bravo", "Charlie"};
    // Image data has no text, yet the box still appears. The keys are therefore judged before the
    // content; with the right keys a drop without text is ignored silently.
    QTest::newRow("a picture dropped without keys")
        << false << false << kPingPong << QStringList{"Alpha", "Bravo", "Charlie"};
}

void TestDelete::realDropEventReachesTheZone()
{
    QFETCH(bool, withKeys);
    QFETCH(bool, asText);
    QFETCH(QString, title);
    DeleteScene scene;
    QVERIFY2(scene.ok, qPrintable(scene.viewer.error));
    QWidget* zone = scene.viewer.form->TrashZone;
    // The drag and drop events keep a pointer to this object, so it has to outlive both of them.
    QMimeData data;
    if (asText)
        data.setText(ListBarDragText(1));
    else
        data.setImageData(QImage(4, 4, QImage::Format_RGB32));
    const Qt::KeyboardModifiers keys = withKeys ? Qt::ShiftModifier | Qt::ControlModifier : Qt::NoModifier;
    const QPointF at(zone->width() / 2.0, zone->height() / 2.0);
    QDragEnterEvent enter(at.toPoint(), Qt::MoveAction, &data, Qt::LeftButton, keys);
    QApplication::sendEvent(zone, &enter);
    // Qt offers a drop to a widget that accepted the drag entering it, so the zone must accept
    // even a picture without keys, or the user would never see the box.
    QVERIFY(enter.isAccepted());
    QDropEvent drop(at, Qt::MoveAction, &data, Qt::LeftButton, keys);
    QApplication::sendEvent(zone, &drop);
    QVERIFY(drop.isAccepted());
    // Keeps the event loop running while it waits, so the test also holds if the box comes after
    // the drop event has returned.
    QTRY_COMPARE(scene.viewer.messages.shown.size(), 1);
    QCOMPARE(scene.viewer.messages.shown.front().title, title);
    // No answer is scripted here; the row with keys relies on the message log answering OK by
    // default, which removes Alpha.
    QTEST(scene.viewer.StoredComments(1), "imagesAfter");
    QTEST(scene.viewer.Listed(1), "imagesAfter");
}

void TestDelete::clickWithoutAllThreeKeysDoesNothing()
{
    DeleteScene scene;
    QVERIFY2(scene.ok, qPrintable(scene.viewer.error));
    WhenModal<frmMultiDel> modal([](frmMultiDel* d) { d->reject(); });
    QTest::mouseClick(scene.viewer.form->TrashZone, Qt::LeftButton, Qt::ShiftModifier | Qt::ControlModifier);
    QVERIFY(!modal.ran);
    // The real click recorded its modifiers: Shift 1 plus Ctrl 2. Adding Alt in the next click
    // makes 7, which opens the dialog.
    QCOMPARE(Deleting.TrashShiftState, int16_t(3));
    QVERIFY(scene.viewer.messages.shown.isEmpty());
    // With all three keys the same watch sees the dialog.
    QTest::mouseClick(scene.viewer.form->TrashZone, Qt::LeftButton,
                      Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    QVERIFY(modal.ran);
}

void TestDelete::dialogDeletesTickedDocuments()
{
    DeleteScene scene;
    QVERIFY2(scene.ok, qPrintable(scene.viewer.error));
    scene.viewer.AddDoc(1, QStringLiteral("Delta"));
    int16_t g = 0, i = 0;
    // Delta was stored after the visit had been opened, so the visit is read again to bring it
    // into the list. The read count is taken later and does not include this one.
    ReadNode(g, i);
    QCOMPARE(scene.viewer.Listed(1), (QStringList{"Alpha", "Bravo", "Charlie", "Delta"}));
    scene.viewer.messages.shown.clear();

    QStringList listed;
    bool stayedOpenWithNothingTicked = false;
    QStringList marks;
    // Runs inside the dialog's modal loop, while the click on the zone further down has not yet
    // returned. That is why it may capture the test's locals by reference.
    WhenModal<frmMultiDel> modal([&](frmMultiDel* d) {
        QCOMPARE(d->windowTitle(), QStringLiteral("Delete Document(s)"));
        for (int k = 0; k < d->List1->count(); ++k)
            listed << d->List1->item(k)->text();
        // OK with nothing ticked must neither close the dialog nor ask a question.
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
        stayedOpenWithNothingTicked = d->isVisible() && scene.viewer.messages.shown.isEmpty();
        // Ticks Alpha, Charlie and Delta. Leaving out Bravo in the middle shows that the run skips
        // unticked rows instead of stopping at them.
        for (int k : {0, 2, 3})
            d->List1->item(k)->setCheckState(Qt::Checked);
        // The row texts are collected as the dialog finishes, while the list still exists. The
        // connection has to be made before OK is clicked, because that click carries out the whole
        // run.
        QObject::connect(d, &QDialog::finished, d, [&marks, d] {
            for (int k = 0; k < d->List1->count(); ++k)
                marks << d->List1->item(k)->text();
        });
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
    });
    const int readsBefore = ReadsOf(scene.viewer.fx);
    QTest::mouseClick(scene.viewer.form->TrashZone, Qt::LeftButton,
                      Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    QCOMPARE(listed, (QStringList{"Alpha", "Bravo", "Charlie", "Delta"}));
    QVERIFY(stayedOpenWithNothingTicked);
    QCOMPARE(scene.viewer.messages.shown.size(), 1);
    QCOMPARE(scene.viewer.messages.shown.front().text, QStringLiteral("Do you really want to delete 3 document(s) ?"));
    QCOMPARE(marks, (QStringList{" Deleted Alpha", "Bravo", " Deleted Charlie", " Deleted Delta"}));
    QCOMPARE(scene.viewer.StoredComments(1), QStringList{"Bravo"});
    // Three deletions, one re-read: the list is refreshed after the run, not after each document.
    QCOMPARE(ReadsOf(scene.viewer.fx), readsBefore + 1);
    QCOMPARE(scene.viewer.Listed(1), QStringList{"Bravo"});
    QCOMPARE(scene.viewer.StoredComments(2), (QStringList{"Letter", "Notes"}));
}

void TestDelete::dialogStopsAndRefusesClose()
{
    DeleteScene scene;
    QVERIFY2(scene.ok, qPrintable(scene.viewer.error));
    QStringList marks;
    bool closeRefused = false;
    WhenModal<frmMultiDel> modal([&](frmMultiDel* d) {
        for (int k = 0; k < d->List1->count(); ++k)
            d->List1->item(k)->setCheckState(Qt::Checked);
        // The user presses Cancel while the first document is being deleted.
        QObject::connect(d->List1, &QListWidget::itemChanged, d, [d, &closeRefused](QListWidgetItem* item) {
            // itemChanged fires for other changes of a row too, so this waits for the first row
            // marked as deleted. DeleteStop keeps it from acting again once Cancel has been
            // pressed. The ticks were set before connecting and do not reach it.
            if (!item->text().startsWith(QLatin1String(" Deleted ")) || d->DeleteStop)
                return;
            // Closing the window in the middle of a run must fail and leave the dialog visible;
            // Cancel is the way to stop.
            closeRefused = !d->close() && d->isVisible();
            QTest::mouseClick(d->cmdCancel, Qt::LeftButton);
        });
        QObject::connect(d, &QDialog::finished, d, [&marks, d] {
            for (int k = 0; k < d->List1->count(); ++k)
                marks << d->List1->item(k)->text();
        });
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
    });
    const int readsBefore = ReadsOf(scene.viewer.fx);
    Deleting.TrashShiftState = 7;
    TrashZone_Click();
    QVERIFY(closeRefused);
    // Alpha was already gone when Cancel came and keeps its mark. The two later rows, though
    // ticked, keep their plain text.
    QCOMPARE(marks, (QStringList{" Deleted Alpha", "Bravo", "Charlie"}));
    QCOMPARE(scene.viewer.StoredComments(1), (QStringList{"Bravo", "Charlie"}));
    // A stopped run still counts as having deleted something, so the visit is re-read once and
    // Alpha leaves the list.
    QVERIFY(Deleting.DocumentsDeleted);
    QCOMPARE(ReadsOf(scene.viewer.fx), readsBefore + 1);
    QCOMPARE(scene.viewer.Listed(1), (QStringList{"Bravo", "Charlie"}));
}

void TestDelete::dialogMarksRefusals()
{
    DeleteScene scene;
    QVERIFY2(scene.ok, qPrintable(scene.viewer.error));
    scene.viewer.OpenGroup(2);
    // Another workstation deletes "Letter" while the question is open.
    bool otherDeleted = false;
    // The callback runs after the rows were ticked and before the first deletion, so the dialog
    // goes on with a row whose document no longer exists.
    scene.viewer.messages.respond = [&scene, &otherDeleted](const ShownMessage&) {
        try {
            auto other = CreateObject(scene.viewer.fx.ClassName(), scene.viewer.fx.Host());
            other->SetUserName(QString::fromLatin1(kClerkUser));
            other->SetPassword(QString::fromLatin1(kClerkPassword));
            QString message;
            // Deletes the first object, index 0 in the arrays and position 1 in the list, over a
            // separate logged-on connection. The result is checked after the dialog, so a failed
            // set-up cannot pass for a refusal.
            otherDeleted = other->IsLoggedOn() &&
                           other->GetSession()->DeleteDocument(Session.CurrentHN, Session.VisitDate, Session.VisitId,
                                                               Session.VisitKey2, Session.VisitKey1, Session.VisitKind,
                                                               Session.VisitNumber, 2, Documents.ObjectNames[0],
                                                               Documents.ObjectFiles[0], message);
        } catch (const ServerError&) {
        }
        return int(vbOK);
    };
    QStringList marks;
    WhenModal<frmMultiDel> modal([&](frmMultiDel* d) {
        for (int k = 0; k < d->List1->count(); ++k)
            d->List1->item(k)->setCheckState(Qt::Checked);
        QObject::connect(d, &QDialog::finished, d, [&marks, d] {
            for (int k = 0; k < d->List1->count(); ++k)
                marks << d->List1->item(k)->text();
        });
        QTest::mouseClick(d->cmdOK, Qt::LeftButton);
    });
    Deleting.TrashShiftState = 7;
    TrashZone_Click();
    QVERIFY(otherDeleted);
    // A refused document gets an error mark and the run carries on: Notes is still deleted.
    QCOMPARE(marks, (QStringList{"*Error Letter", " Deleted Notes"}));
    // No message during the run: only the question.
    QCOMPARE(scene.viewer.messages.shown.size(), 1);
    // Both are gone from the server, Letter through the other workstation, and the re-read list no
    // longer shows it either.
    QCOMPARE(scene.viewer.StoredComments(2), QStringList{});
    QCOMPARE(scene.viewer.Listed(2), QStringList{});
}

// The test class is declared in a source file, so the generated moc code has to be included after
// it.
QTEST_MAIN(TestDelete)
#include "tst_delete.moc"
