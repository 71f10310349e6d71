#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

namespace dv {

class frmMain;
class ImageX;

// Short code and long text of a document code (status panels 4 to 6).
struct DocCodeText {
    QString shortText;
    QString longText;
};
std::optional<DocCodeText> SecurityLevelText(int32_t level);   // 1..3
std::optional<DocCodeText> DocumentTypeText(int32_t type);     // 1..14
std::optional<DocCodeText> DocumentSourceText(int32_t source); // 1..8

// Shows the image at MainForm->ListBarCurrentItem, or clamps that position
// and beeps when it is outside the image group.
void ShowCurrentImage();
// The same showing page `page` (from 1) of the image's file, for a found
// text on a later page of a many-page file.
void ShowCurrentImagePage(int page);
// Items are positions in the list bar's open group, from 1; `page` is the
// page of the document's file to show (a read-ahead page is a first page).
void LoadImageDocument(int item, int page = 1);
void FirstDisplay(const QString& fileName, int page = 1);
// FirstDisplay's steps with the page put into the view by `load`, which
// throws ServerError for a page that cannot be shown.
void DisplayPage(frmMain& form, const std::function<void(ImageX&)>& load);
void SelectImageDocument();
void OpenObjectDocument(int item);
void SelectObjectDocument();
void CloseObjectDocument();
// Deletes the file, ignoring any error, then lets pending events run.
void RemoveTempFile(const QString& path);

// Item click and item-under-pointer of the document list bar.
void ListBar_ItemClick(int group, int position);
void ListBar_ItemHover(int group, int position);
// The object's application is done with it.
void OLE1_Updated();

} // namespace dv
