/*
 * Runs a modal search over the current patient's record and reports which hit to open. The
 * constructor builds the controls, puts back the last text if LastFind belongs to the same
 * patient, and fills the list. A search goes through RunFind, whose results are read back from
 * LastFind by ShowHits, so the list is redrawn from that shared state and not from a return value.
 * Rows keep the order of LastFind.Hits, which lets a row number stand for a hit. Open hands that
 * number over in FindDialogChoice and accepts; the other ways out leave it 0.
 */
#include "documents/frmFindInRecord.h"

#include "app/SessionState.h"
#include "documents/FindInRecord.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace dv {

namespace {

// The text column: what stands before the hit, the hit itself in bold on a
// marker colour, and what follows, cut off at the column's end.
class SnippetDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Paints in two passes: the style first draws the row without its text, then the three parts
    // from the item's roles are laid side by side, each starting where the one before it ended.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem row(option);
        initStyleOption(&row, index);
        // With the text gone the style draws just background, selection and focus; left in, it
        // would show under the parts painted below.
        row.text.clear();
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &row, painter, widget);

        const QString parts[] = {index.data(frmFindInRecord::kBeforeRole).toString(),
                                 index.data(frmFindInRecord::kHitRole).toString(),
                                 index.data(frmFindInRecord::kAfterRole).toString()};
        const bool selected = option.state.testFlag(QStyle::State_Selected);
        const QColor text = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
        QRect area = option.rect.adjusted(3, 0, -3, 0);
        painter->save();
        // The first two parts are not elided, so the clip keeps a long one from running into the
        // neighbouring column.
        painter->setClipRect(area);
        for (int i = 0; i < 3 && area.width() > 0; ++i) {
            if (parts[i].isEmpty())
                continue;
            QFont font = option.font;
            font.setBold(i == 1);
            // Measured with the font the part is drawn in; bold is usually wider, and plain
            // metrics would put the following text on top of the hit.
            const QFontMetrics metrics(font);
            const int width = metrics.horizontalAdvance(parts[i]);
            const QRect piece(area.left(), area.top(), std::min(width, area.width()), area.height());
            if (i == 1) {
                painter->fillRect(piece, frmFindInRecord::HitMarkColor());
                // The marker colour is the same on selected rows, so the hit stays black instead
                // of taking the palette's highlighted text colour.
                painter->setPen(Qt::black);
            } else {
                painter->setPen(text);
            }
            painter->setFont(font);
            const QString shown = i == 2 ? metrics.elidedText(parts[i], Qt::ElideRight, area.width()) : parts[i];
            painter->drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
            // Moves on by the full width, even when the part did not fit. With 100 pixels, a 60
            // pixel lead and a 50 pixel hit, the hit's marker is cut to 40, the remaining width
            // becomes -10 and the loop ends before the third part.
            area.setLeft(area.left() + width);
        }
        painter->restore();
    }
};

} // namespace

frmFindInRecord::frmFindInRecord(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("frmFindInRecord"));
    setWindowTitle(kFindTitle);
    setModal(true);
    // Cleared at the start so that closing the window by its frame or with Escape, which does not
    // pass through cmdCancel_Click, also reports no choice.
    FindDialogChoice = 0;
    CreateControls();

    // The outer trim removes the two-space gap when one side is empty: number "123" without a name
    // shows as "123".
    lblPatient->setText((Session.CurrentHN.trimmed() + QStringLiteral("  ") + Session.PatientName.trimmed()).trimmed());
    // The last search of this patient comes back as it was left.
    if (LastFind.HN == Session.CurrentHN)
        txtFind->setText(LastFind.Text);
    ShowHits();
    // The old text is selected, so typing replaces it and Return repeats the search.
    txtFind->selectAll();
    txtFind->setFocus(Qt::OtherFocusReason);
}

QColor frmFindInRecord::HitMarkColor()
{
    return {255, 230, 60};
}

void frmFindInRecord::CreateControls()
{
    QFont font = this->font();
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Loma"), QStringLiteral("Garuda"), font.family()});
    setFont(font);

    const QColor findBlue(20, 80, 170), cancelRed(200, 30, 30), openGreen(0, 130, 60);
    const QSize size(112, 32);
    // The order of these calls fixes the picture numbers, counted from 1, that makeButton is given
    // below. The two pictures of a button must stay next to each other.
    ImgList.Add(DrawButtonPicture(QStringLiteral("Find"), ButtonGlyph::Magnifier, findBlue, false, size));
    ImgList.Add(DrawButtonPicture(QStringLiteral("Find"), ButtonGlyph::Magnifier, findBlue, true, size));
    ImgList.Add(DrawButtonPicture(QStringLiteral("Cancel"), ButtonGlyph::Cross, cancelRed, false, size));
    ImgList.Add(DrawButtonPicture(QStringLiteral("Cancel"), ButtonGlyph::Cross, cancelRed, true, size));
    ImgList.Add(DrawButtonPicture(QStringLiteral("Open"), ButtonGlyph::Picture, openGreen, false, size));
    ImgList.Add(DrawButtonPicture(QStringLiteral("Open"), ButtonGlyph::Picture, openGreen, true, size));

    // Takes the number of the button's first picture and uses the one after it as the second, so 5
    // means pictures 5 and 6.
    const auto makeButton = [this](int normal, const QString& name, const QString& text) {
        auto* b = new PictureButton(ImgList, normal, normal + 1, this);
        b->setObjectName(name);
        b->setText(text);
        b->setAccessibleName(text);
        return b;
    };

    lblPatient = new QLabel(this);
    lblPatient->setObjectName(QStringLiteral("lblPatient"));
    QFont bold = lblPatient->font();
    bold.setBold(true);
    lblPatient->setFont(bold);

    Label1 = new QLabel(QStringLiteral("ค้นหาข้อความในเอกสารของผู้ป่วย :"), this);
    txtFind = new QLineEdit(this);
    txtFind->setObjectName(QStringLiteral("txtFind"));
    txtFind->setClearButtonEnabled(true);
    Label1->setBuddy(txtFind);
    cmdFind = makeButton(1, QStringLiteral("cmdFind"), QStringLiteral("Find"));

    lstHits = new QTreeWidget(this);
    lstHits->setObjectName(QStringLiteral("lstHits"));
    lstHits->setColumnCount(4);
    lstHits->setHeaderLabels(
        {QStringLiteral("วันที่"), QStringLiteral("เอกสาร"), QStringLiteral("หน้า"), QStringLiteral("ข้อความ")});
    lstHits->setRootIsDecorated(false);
    lstHits->setUniformRowHeights(true);
    lstHits->setAllColumnsShowFocus(true);
    lstHits->setSelectionMode(QAbstractItemView::SingleSelection);
    // The view does not take ownership of a delegate; giving it lstHits as parent ties its
    // lifetime to the list.
    lstHits->setItemDelegateForColumn(kColText, new SnippetDelegate(lstHits));
    lstHits->header()->setStretchLastSection(true);
    lstHits->setColumnWidth(kColDate, 90);
    lstHits->setColumnWidth(kColDocument, 180);
    lstHits->setColumnWidth(kColPage, 45);

    lblCount = new QLabel(this);
    lblCount->setObjectName(QStringLiteral("lblCount"));
    lblWaiting = new QLabel(this);
    lblWaiting->setObjectName(QStringLiteral("lblWaiting"));
    lblWaiting->setWordWrap(true);

    cmdOpen = makeButton(5, QStringLiteral("cmdOpen"), QStringLiteral("Open"));
    cmdCancel = makeButton(3, QStringLiteral("cmdCancel"), QStringLiteral("Cancel"));

    auto* findRow = new QHBoxLayout;
    findRow->addWidget(txtFind, 1);
    findRow->addWidget(cmdFind);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(lblCount, 1);
    buttons->addWidget(cmdOpen);
    buttons->addWidget(cmdCancel);
    auto* column = new QVBoxLayout(this);
    column->addWidget(lblPatient);
    column->addWidget(Label1);
    column->addLayout(findRow);
    column->addWidget(lstHits, 1);
    column->addWidget(lblWaiting);
    column->addLayout(buttons);

    // Puts the button up before its handler runs, since the handler may start a search or end the
    // dialog.
    const auto onPress = [this](PictureButton* b, void (frmFindInRecord::*handler)()) {
        connect(b, &PictureButton::pressedDown, this, [this, b, handler] {
            b->PutUp();
            (this->*handler)();
        });
    };
    onPress(cmdFind, &frmFindInRecord::cmdFind_Click);
    onPress(cmdOpen, &frmFindInRecord::cmdOpen_Click);
    onPress(cmdCancel, &frmFindInRecord::cmdCancel_Click);
    connect(txtFind, &QLineEdit::returnPressed, this, &frmFindInRecord::cmdFind_Click);
    connect(lstHits, &QTreeWidget::itemActivated, this, [this] { cmdOpen_Click(); });
    connect(lstHits, &QTreeWidget::currentItemChanged, this,
            [this] { cmdOpen->setEnabled(lstHits->currentItem() != nullptr); });

    setTabOrder(txtFind, cmdFind);
    setTabOrder(cmdFind, lstHits);
    setTabOrder(lstHits, cmdOpen);
    setTabOrder(cmdOpen, cmdCancel);
    resize(760, 440);
}

// Rebuilds list, labels and the Open button from LastFind. It can be called at any time after
// CreateControls, and replaces whatever lblWaiting showed.
void frmFindInRecord::ShowHits()
{
    lstHits->clear();
    const bool hits = HasFindHits();
    if (hits) {
        for (const TextHit& hit : LastFind.Hits) {
            auto* item = new QTreeWidgetItem(lstHits);
            item->setText(kColDate, HitDateText(hit));
            item->setText(kColDocument, hit.documentName);
            item->setText(kColPage, QString::number(hit.page));
            item->setTextAlignment(kColPage, Qt::AlignCenter);
            item->setText(kColText, HitSnippetText(hit));
            // The delegate paints from these three roles; the column's plain text set above is not
            // what appears on screen.
            item->setData(kColText, kBeforeRole, hit.before);
            item->setData(kColText, kHitRole, hit.hit);
            item->setData(kColText, kAfterRole, hit.after);
            item->setToolTip(kColText, HitSnippetText(hit));
            item->setToolTip(kColDocument, hit.documentName);
        }
        // LastFind.Current counts from 1: 3 selects row 2, and 0 falls back to the first row. A
        // number past the end gives a null item, and no row is set here.
        if (QTreeWidgetItem* current = lstHits->topLevelItem(std::max(0, LastFind.Current - 1)))
            lstHits->setCurrentItem(current);
    }
    lblCount->setText(hits ? HitCountText(int(LastFind.Hits.size()), LastFind.Truncated) : QString());
    lblWaiting->setText(LastFind.HN == Session.CurrentHN ? PagesWaitingText(LastFind.PagesWaiting) : QString());
    cmdOpen->setEnabled(lstHits->currentItem() != nullptr);
}

// Searches for the trimmed text, which is also written back to the box. Focus then goes to the
// list after a successful search, or back to the text for another try.
void frmFindInRecord::cmdFind_Click()
{
    const QString text = txtFind->text().trimmed();
    txtFind->setText(text);
    if (RunFind(text)) {
        ShowHits();
        lstHits->setFocus(Qt::OtherFocusReason);
        return;
    }
    // What the last search left: nothing listed after no hits, the list
    // of before after a refusal of this text.
    ShowHits();
    // Comes after ShowHits, which would otherwise overwrite the message in lblWaiting. Box and
    // button then stay disabled for as long as this dialog lives.
    if (!FindInRecordServed()) {
        lblWaiting->setText(QStringLiteral("This document server cannot find text in the pages."));
        cmdFind->setEnabled(false);
        txtFind->setEnabled(false);
        return;
    }
    txtFind->setFocus(Qt::OtherFocusReason);
    txtFind->selectAll();
}

void frmFindInRecord::cmdOpen_Click()
{
    QTreeWidgetItem* item = lstHits->currentItem();
    if (item == nullptr || !HasFindHits())
        return;
    // Row 0 becomes choice 1, because 0 is kept for no choice. Sorting the list by a column would
    // break this match with LastFind.Hits.
    FindDialogChoice = lstHits->indexOfTopLevelItem(item) + 1;
    accept();
}

void frmFindInRecord::cmdCancel_Click()
{
    FindDialogChoice = 0;
    reject();
}

} // namespace dv
