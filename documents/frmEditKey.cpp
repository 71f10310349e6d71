/*
 * Lets the user change the comment, security level, type and source of the document in CurrentDoc
 * and stores them on the server. The constructor builds the controls and fills them at once, so
 * CurrentDoc must be set before the dialog is created. OK sends the values through a server
 * session; only a stored change re-reads the visit and closes the dialog, while a failure shows a
 * message and keeps the entries for another try. The boxes hold codes by position, so their
 * entries must stay in code order.
 */
#include "documents/frmEditKey.h"

#include "app/MsgBox.h"
#include "app/PictureButton.h"
#include "app/SessionState.h"
#include "documents/DocumentList.h"
#include "documents/EditKeys.h"
#include "documents/ReadNode.h"
#include "server/ServerError.h"

#include "docviewer/v1/Limits.h"

#include <QComboBox>
#include <QFocusEvent>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>

namespace dv {

namespace {
constexpr int kMaxComment = docviewer::v1::kMaxCommentChars;

// Selects position code - 1; code 0 leaves no selection, an unknown code keeps
// the preselected entry.
void SelectCode(QComboBox* combo, int32_t code)
{
    // Code 3 selects index 2, and OK adds the 1 back. Code 0 becomes index -1 and is sent as 0
    // again, so a document without a code keeps none unless the user picks one.
    if (code == 0)
        combo->setCurrentIndex(-1);
    else if (code >= 1 && code <= combo->count())
        combo->setCurrentIndex(code - 1);
}
} // namespace

frmEditKey::frmEditKey(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QStringLiteral("frmEditKey"));
    setWindowTitle(QStringLiteral("Edit Document"));
    setModal(true);

    auto* root = new QVBoxLayout(this);
    auto* commentRow = new QHBoxLayout;
    Label1 = new QLabel(QStringLiteral("Comment :"), this);
    Text1 = new QLineEdit(this);
    Text1->setObjectName(QStringLiteral("Text1"));
    // QLineEdit applies the limit to text set by code too, so a longer name is cut when it is
    // loaded.
    Text1->setMaxLength(kMaxComment);
    Text1->setMinimumWidth(360);
    Text1->installEventFilter(this);
    commentRow->addWidget(Label1);
    commentRow->addWidget(Text1, 1);
    root->addLayout(commentRow);

    Frame1 = new QFrame(this);
    Frame1->setFrameShape(QFrame::Box);
    auto* grid = new QGridLayout(Frame1);
    Label2 = new QLabel(QStringLiteral("Security Level :"), Frame1);
    Label3 = new QLabel(QStringLiteral("Document Type :"), Frame1);
    Label4 = new QLabel(QStringLiteral("Document Source :"), Frame1);
    Combo1 = new QComboBox(Frame1);
    Combo1->setObjectName(QStringLiteral("Combo1"));
    Combo2 = new QComboBox(Frame1);
    Combo2->setObjectName(QStringLiteral("Combo2"));
    Combo3 = new QComboBox(Frame1);
    Combo3->setObjectName(QStringLiteral("Combo3"));
    grid->addWidget(Label2, 0, 0);
    grid->addWidget(Combo1, 0, 1);
    grid->addWidget(Label3, 1, 0);
    grid->addWidget(Combo2, 1, 1);
    grid->addWidget(Label4, 2, 0);
    grid->addWidget(Combo3, 2, 1);
    root->addWidget(Frame1);

    // Must come before the connections below, which need both buttons to exist.
    auto* buttons = OkCancelRow(this, cmdOK, cmdCancel);
    root->addLayout(buttons);

    // Reacts to the press, not the release. The button is put up first because the handler can
    // stay in a message box or close the dialog.
    connect(cmdOK, &PictureButton::pressedDown, this, [this] {
        cmdOK->PutUp();
        cmdOK_Click();
    });
    connect(cmdCancel, &PictureButton::pressedDown, this, [this] {
        cmdCancel->PutUp();
        cmdCancel_Click();
    });

    // Filled before measuring, so that the size allows for the texts in the boxes; centring then
    // uses the final size.
    FormLoad();
    adjustSize();
    setFixedSize(sizeHint());
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void frmEditKey::FormLoad()
{
    Text1->setText(CurrentDoc.CurrentDocName);
    Text1->selectAll();
    for (QComboBox* c : {Combo1, Combo2, Combo3})
        c->clear();
    Combo1->addItems(SecurityLevelTexts());
    Combo2->addItems(DocumentTypeTexts());
    Combo3->addItems(DocumentSourceTexts());
    // These entries remain selected when a code lies outside the list: an unknown type leaves the
    // third entry of Combo2, which OK would send as code 3.
    Combo1->setCurrentIndex(0);
    Combo2->setCurrentIndex(2);
    Combo3->setCurrentIndex(2);
    SelectCode(Combo1, CurrentDoc.CurrentDocLevel);
    SelectCode(Combo2, CurrentDoc.CurrentDocType);
    SelectCode(Combo3, CurrentDoc.CurrentDocSource);
}

void frmEditKey::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    Text1->setFocus(Qt::ActiveWindowFocusReason);
}

bool frmEditKey::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == Text1) {
        // Selecting waits for the next turn of the event loop, because the mouse press that
        // brought the focus would otherwise clear the selection. With Text1 as context the call is
        // dropped if the field is gone by then.
        if (event->type() == QEvent::FocusIn)
            QTimer::singleShot(0, Text1, [t = Text1] { t->selectAll(); });
        else if (event->type() == QEvent::FocusOut)
            Text1->setText(Text1->text().trimmed());
    }
    // The event is passed on, so the field still does its own focus handling.
    return QDialog::eventFilter(watched, event);
}

void frmEditKey::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        cmdCancel_Click();
        return;
    }
    // Enter does not press a default button: only OK stores.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void frmEditKey::cmdOK_Click()
{
    // Trimmed again here, as pressing OK need not take the focus from the field.
    Text1->setText(Text1->text().trimmed());
    QString message;
    bool stored = false;
    try {
        // Thrown so that a missing connection takes the same way to the user as a failed call.
        if (!Session.Server)
            throw ServerError(kErrServerUnavailable, QStringLiteral("There is no connection to the document server."));
        const auto session = Session.Server->GetSession();
        // The kind and the present name tell the server which document of the visit is meant; the
        // values after them are the new ones.
        stored = session->UpdateDocumentKeys(Session.VisitKey1, Session.VisitKey2, Session.CurrentHN, Session.VisitDate,
                                             Session.VisitKind, Session.VisitNumber, CurrentDoc.CurrentDocKind,
                                             CurrentDoc.CurrentDocName, Text1->text(), Combo1->currentIndex() + 1,
                                             Combo2->currentIndex() + 1, Combo3->currentIndex() + 1, message);
    } catch (const ServerError& e) {
        MsgBox(e.Description(), vbOKOnly + vbExclamation, QStringLiteral("Error"));
        return;
    } catch (const std::exception& e) {
        MsgBox(QString::fromLocal8Bit(e.what()), vbOKOnly + vbExclamation, QStringLiteral("Error"));
        return;
    }
    // A refusal without an exception: the reason comes back in message.
    if (!stored) {
        MsgBox(message, vbOKOnly + vbExclamation, QStringLiteral("Error"));
        return;
    }
    // Zeros stand for the visit read last, and ReadNode needs variables because it writes to its
    // arguments. Reading before closing brings the new name and its sorted place into the list.
    // ReadNode keeps its failures to itself, so the dialog closes even if this read fails, the
    // change being stored already.
    int16_t group = 0;
    int16_t index = 0;
    ReadNode(group, index);
    accept();
}

void frmEditKey::cmdCancel_Click()
{
    reject();
}

} // namespace dv
