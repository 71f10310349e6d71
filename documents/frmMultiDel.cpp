/*
 * Lists the documents of one visit with check boxes and deletes the ticked ones one by one after a
 * confirmation. The visit's identity is copied at construction and compared before each deletion,
 * because window events are let in between documents. Two flags steer the run: DeleteRunning
 * blocks a second start and closing, and DeleteStop, set by Cancel, ends the loop at the next
 * document.
 */
#include "documents/frmMultiDel.h"

#include "app/MsgBox.h"
#include "app/PictureButton.h"
#include "app/SessionState.h"
#include "app/Ui.h"
#include "documents/DeleteDocuments.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QListWidget>
#include <QScreen>
#include <QVBoxLayout>

namespace dv {

// The two lists run in parallel: row k of List1 is names[k] and files[k], so files needs an entry
// for each name.
frmMultiDel::frmMultiDel(int32_t docClass, const QStringList& names, const QStringList& files, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      names_(names), files_(files), visitId_(Session.VisitId), visitKey1_(Session.VisitKey1),
      visitKey2_(Session.VisitKey2), hn_(Session.CurrentHN)
{
    setObjectName(QStringLiteral("frmMultiDel"));
    setWindowTitle(QStringLiteral("Delete Document(s)"));
    setModal(true);

    auto* root = new QVBoxLayout(this);
    List1 = new QListWidget(this);
    List1->setObjectName(QStringLiteral("List1"));
    List1->setMinimumSize(360, 240);
    root->addWidget(List1);
    auto* buttons = OkCancelRow(this, cmdOK, cmdCancel);
    root->addLayout(buttons);

    DeleteClass = docClass == 1 ? 1 : 2;
    for (const QString& name : names_) {
        auto* item = new QListWidgetItem(name, List1);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }

    connect(cmdOK, &PictureButton::pressedDown, this, [this] {
        cmdOK->PutUp();
        cmdOK_Click();
    });
    connect(cmdCancel, &PictureButton::pressedDown, this, [this] {
        cmdCancel->PutUp();
        cmdCancel_Click();
    });

    adjustSize();
    setFixedSize(sizeHint());
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

bool frmMultiDel::VisitUnchanged() const
{
    return Session.VisitId == visitId_ && Session.VisitKey1 == visitKey1_ && Session.VisitKey2 == visitKey2_ &&
           Session.CurrentHN == hn_;
}

void frmMultiDel::cmdOK_Click()
{
    if (DeleteRunning)
        return;
    int ticked = 0;
    for (int k = 0; k < List1->count(); ++k)
        if (List1->item(k)->checkState() == Qt::Checked)
            ++ticked;
    if (ticked == 0)
        return;
    // Cancel is the default button, so a hasty Enter deletes nothing.
    if (MsgBox(QStringLiteral("Do you really want to delete ") + QString::number(ticked) +
                   QStringLiteral(" document(s) ?"),
               vbOKCancel + vbQuestion + vbDefaultButton2, QStringLiteral("Delete Document")) != vbOK)
        return;

    DeleteStop = false;
    DeleteRunning = true;
    cmdOK->setEnabled(false);
    for (int k = 0; k < List1->count(); ++k) {
        // Lets a press on Cancel get through. Pressed while the second document is being deleted,
        // it takes effect before the third; the second is still finished.
        DoEvents();
        if (DeleteStop)
            break;
        // Window events ran: another visit may have become current meanwhile
        // (a remote command); these documents are not its documents.
        if (!VisitUnchanged())
            break;
        QListWidgetItem* item = List1->item(k);
        if (item->checkState() != Qt::Checked || k >= names_.size())
            continue;
        bool showErrors = false;
        const bool deleted = DeleteVisitDocument(DeleteClass, names_[k], files_[k], showErrors);
        // Only the row's text changes; the deletion takes its name from names_, so the prefix does
        // not disturb it.
        item->setText((deleted ? QStringLiteral(" Deleted ") : QStringLiteral("*Error ")) + item->text());
    }
    DeleteRunning = false;
    Deleting.DocumentsDeleted = true;
    done(QDialog::Accepted);
}

// During a run this just asks the loop to stop, and cmdOK_Click closes the dialog itself.
// Otherwise it closes at once.
void frmMultiDel::cmdCancel_Click()
{
    if (DeleteRunning) {
        DeleteStop = true;
        return;
    }
    done(QDialog::Rejected);
}

// Sends QDialog's own ways of rejecting through the same rule, so they cannot close the dialog in
// the middle of a run.
void frmMultiDel::reject()
{
    cmdCancel_Click();
}

void frmMultiDel::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        cmdCancel_Click();
        return;
    }
    // Swallowed so that QDialog does not turn the key into a click on a default button.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// A close during a run is refused without asking the loop to stop, unlike Escape or Cancel.
void frmMultiDel::closeEvent(QCloseEvent* event)
{
    if (DeleteRunning) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

} // namespace dv
