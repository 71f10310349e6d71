/*
 * Asks the document server for patients by a typed part of the name and lets the user pick one
 * row, whose HN FindHN returns. FindHN runs the dialog modally: cmdFind_Click queries the server
 * and fills the list, cmdOK_Click takes the HN from the current row, and the dialog's result tells
 * FindHN whether to use it. A ServerError met during a search is stored in the dialog, which then
 * closes, and FindHN throws it once the event loop has returned. The text helpers leave a cell
 * blank for an unknown value.
 */
#include "components/PatientLookup.h"

#include "app/MsgBox.h"
#include "app/PictureButton.h"
#include "app/Ui.h"
#include "search/Search.h"
#include "server/ServerError.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace dv {

int AgeInYears(const QDate& born, const QDate& today)
{
    if (!born.isValid() || !today.isValid() || born > today)
        return -1;
    // Born 15 August 1980 and today 10 August 2024: the years differ by 44, the birthday is still
    // to come, so the age is 43.
    int age = today.year() - born.year();
    // Not yet had this year's birthday (29 February counts from 1 March).
    if (today.month() < born.month() || (today.month() == born.month() && today.day() < born.day()))
        --age;
    return age;
}

QString BirthDateText(const PatientMatch& match)
{
    return match.birthDate.isValid() ? ThaiShortDate(match.birthDate) : QString();
}

QString AgeText(const PatientMatch& match, const QDate& today)
{
    const int age = AgeInYears(match.birthDate, today);
    // AgeInYears gives -1 for an unknown age, which shows as blank; a child under one shows as 0.
    return age < 0 ? QString() : QString::number(age);
}

QString SexText(const PatientMatch& match)
{
    if (match.sex == 1)
        return QStringLiteral("Male");
    if (match.sex == 2)
        return QStringLiteral("Female");
    return {};
}

PatientLookup::PatientLookup(QWidget* parent) : parent_(parent) {}

QString PatientLookup::FindHN(std::shared_ptr<DocumentServer>& server)
{
    if (!server)
        throw ServerError(kErrServerUnavailable, QStringLiteral("There is no connection to a document server."));
    frmFindPatient dialog(*server, parent_);
    dialog.exec();
    // Checked before the result, because a failed search also ends in reject and would otherwise
    // look like a cancel. It is thrown here since exceptions must not pass through Qt's event
    // loop.
    if (dialog.Failure())
        throw *dialog.Failure();
    return dialog.result() == QDialog::Accepted ? dialog.ChosenHN() : QString();
}

frmFindPatient::frmFindPatient(DocumentServer& server, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      server_(server), failure_(std::make_unique<std::optional<ServerError>>())
{
    setWindowTitle(QStringLiteral("Find Patient"));
    setModal(true);

    auto* nameLabel = new QLabel(QStringLiteral("ชื่อ-นามสกุล :"), this);
    txtName = new QLineEdit(this);
    txtName->setObjectName(QStringLiteral("txtName"));
    txtName->setPlaceholderText(QStringLiteral("Part of the first or last name"));
    txtName->setMaxLength(PatientLookup::kMaxNameChars);
    nameLabel->setBuddy(txtName);
    cmdFind = new QPushButton(QStringLiteral("&Find"), this);
    cmdFind->setObjectName(QStringLiteral("cmdFind"));
    // Otherwise the button would take Enter itself when focused; keyPressEvent decides what Enter
    // does.
    cmdFind->setAutoDefault(false);

    lstPatients = new QTreeWidget(this);
    lstPatients->setObjectName(QStringLiteral("lstPatients"));
    lstPatients->setColumnCount(5);
    lstPatients->setHeaderLabels({QStringLiteral("HN"), QStringLiteral("Name"), QStringLiteral("Date of birth"),
                                  QStringLiteral("Age"), QStringLiteral("Sex")});
    lstPatients->setRootIsDecorated(false);
    lstPatients->setUniformRowHeights(true);
    lstPatients->setAllColumnsShowFocus(true);
    lstPatients->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // This has to follow the call for all columns, which would set the name column back.
    lstPatients->header()->setSectionResizeMode(1, QHeaderView::Stretch);
    lstPatients->header()->setStretchLastSection(false);

    lblInfo = new QLabel(this);
    lblInfo->setObjectName(QStringLiteral("lblInfo"));

    cmdOK = new PictureButton(PictureButton::OkPictures, this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdCancel = new PictureButton(PictureButton::CancelPictures, this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));

    auto* findRow = new QHBoxLayout;
    findRow->addWidget(nameLabel);
    findRow->addWidget(txtName, 1);
    findRow->addWidget(cmdFind);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(lblInfo, 1);
    buttons->addWidget(cmdOK);
    buttons->addWidget(cmdCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(findRow);
    layout->addWidget(lstPatients, 1);
    layout->addLayout(buttons);
    resize(620, 360);

    connect(cmdFind, &QPushButton::clicked, this, &frmFindPatient::cmdFind_Click);
    connect(lstPatients, &QTreeWidget::itemActivated, this, [this] { cmdOK_Click(); });
    connect(lstPatients, &QTreeWidget::currentItemChanged, this,
            [this] { cmdOK->setEnabled(lstPatients->currentItem() != nullptr); });
    connect(cmdOK, &PictureButton::pressedDown, this, [this] {
        cmdOK->PutUp();
        cmdOK_Click();
    });
    connect(cmdCancel, &PictureButton::pressedDown, this, [this] {
        cmdCancel->PutUp();
        cmdCancel_Click();
    });
    cmdOK->setEnabled(false);
    txtName->setFocus();
}

// Defined here, where ServerError is complete: the header only declares that class, which is also
// why failure_ is held through a pointer.
frmFindPatient::~frmFindPatient() = default;

const std::optional<ServerError>& frmFindPatient::Failure() const
{
    return *failure_;
}

void frmFindPatient::cmdFind_Click()
{
    const QString part = txtName->text().trimmed();
    txtName->setText(part);
    if (part.isEmpty()) {
        Beep();
        lblInfo->setText(QStringLiteral("Type part of the patient's name."));
        return;
    }
    QVector<PatientMatch> matches;
    ShowWaitCursor();
    try {
        // One more than shown tells whether the list was cut.
        matches = server_.FindPatients(part, PatientLookup::kMaxRows + 1);
    } catch (const ServerError& e) {
        ShowNormalCursor();
        *failure_ = e;
        reject();
        return;
    }
    ShowNormalCursor();

    lstPatients->clear();
    // The query asks for 201 rows. If 201 come back, 200 are listed and the message says there are
    // more; exactly 200 read as "200 found."
    const int shown = std::min<int>(matches.size(), PatientLookup::kMaxRows);
    const QDate today = QDate::currentDate();
    for (int i = 0; i < shown; ++i) {
        const PatientMatch& m = matches[i];
        // HN has to stay in column 0, where cmdOK_Click reads it.
        auto* item = new QTreeWidgetItem(lstPatients, {m.hn, m.name, BirthDateText(m), AgeText(m, today), SexText(m)});
        item->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);
    }
    if (matches.isEmpty())
        lblInfo->setText(QStringLiteral("No patient's name contains \"%1\".").arg(part));
    else if (matches.size() > PatientLookup::kMaxRows)
        lblInfo->setText(QStringLiteral("The first %1 matches; type more of the name.").arg(PatientLookup::kMaxRows));
    else
        lblInfo->setText(QStringLiteral("%1 found.").arg(matches.size()));
    // The first row becomes current, which enables OK, and the focus moves to the list, so a
    // second Enter accepts that row. With no match the focus stays in place for another try.
    if (shown > 0) {
        lstPatients->setCurrentItem(lstPatients->topLevelItem(0));
        lstPatients->setFocus();
    }
}

void frmFindPatient::cmdOK_Click()
{
    // The row can be missing although OK is then disabled, because Enter in keyPressEvent calls
    // this directly.
    const QTreeWidgetItem* item = lstPatients->currentItem();
    if (!item) {
        Beep();
        return;
    }
    chosen_ = item->text(0).trimmed();
    accept();
}

void frmFindPatient::cmdCancel_Click()
{
    chosen_.clear();
    reject();
}

void frmFindPatient::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        cmdCancel_Click();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Enter searches while the name field has the focus and accepts the current row anywhere
        // else in the dialog.
        if (focusWidget() == txtName)
            cmdFind_Click();
        else
            cmdOK_Click();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

} // namespace dv
