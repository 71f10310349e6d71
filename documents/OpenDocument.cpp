/*
 * Opens documents chosen in the list bar: images in the ImageX viewer, objects through a container
 * that runs a verb on the linked file. Loading fills the ShownImage or OpenObject fields of
 * CurrentDoc, and the matching Select function then copies them to the CurrentDoc fields shown in
 * the status bar, so it has to run after the load. Fetched files pass through Session.TempFolder:
 * an image file is removed once displayed, an object's file when the object closes. ObjectActive
 * keeps a second object from opening over the first.
 */
#include "documents/OpenDocument.h"

#include "app/LogOn.h"
#include "app/MsgBox.h"
#include "app/SessionState.h"
#include "app/Ui.h"
#include "app/frmDelay.h"
#include "components/DocumentFetcher.h"
#include "components/ObjectContainer.h"
#include "documents/DocumentList.h"
#include "documents/Prefetch.h"
#include "server/ServerError.h"
#include "viewer/PageDecode.h"
#include "viewer/Zoom.h"
#include "viewer/frmMain.h"

#include <QDebug>
#include <QFile>
#include <QTimer>
#include <functional>

namespace dv {

namespace {

const QString kImageGroup = QStringLiteral("Image");
const QString kObjectGroup = QStringLiteral("Object");

// A slash is added only where one is missing: "tmp" and "a.tif" give "tmp/a.tif". An empty folder
// gives the bare file name.
QString TempPath(const QString& fileName)
{
    QString folder = Session.TempFolder;
    if (!folder.isEmpty() && !folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder + fileName;
}

// Positions count from 1 as in the list bar, so position 1 reads v[0]. A position outside the list
// gives the fallback, which covers attribute lists shorter than the document count.
template <typename T> T At(const QVector<T>& v, int p, T fallback)
{
    return p >= 1 && p <= v.size() ? v[p - 1] : fallback;
}

QString At(const QStringList& v, int p)
{
    return p >= 1 && p <= v.size() ? v[p - 1] : QString();
}

void ShowCode(int panel, const std::optional<DocCodeText>& code)
{
    // A code without a text leaves the panel as it is.
    if (!code)
        return;
    SetStatusText(panel, code->shortText);
    SetStatusToolTip(panel, code->longText);
}

void ShowCurrentDocument()
{
    SetStatusText(kPanelDocName, CurrentDoc.CurrentDocName);
    ShowCode(kPanelLevel, SecurityLevelText(CurrentDoc.CurrentDocLevel));
    ShowCode(kPanelType, DocumentTypeText(CurrentDoc.CurrentDocType));
    ShowCode(kPanelSource, DocumentSourceText(CurrentDoc.CurrentDocSource));
}

// The one-second pause after an object closes, with the automatic log-off
// timer stopped meanwhile.
void PauseAfterObject(frmMain& form)
{
    // Remembered so that a timer that was not running before the pause is not started by it.
    const bool idleOn = form.tmrALogOff && form.tmrALogOff->isActive();
    if (form.tmrALogOff)
        form.tmrALogOff->stop();
    ShowPause(1000);
    if (form.tmrALogOff && idleOn)
        form.tmrALogOff->start();
}

// Tells the server that the page of `file` read ahead is now seen. The
// report does not hold the page up; one that fails is logged, and the
// server's audit keeps the page's read-ahead row.
void ReportView(const QString& file, const QString& name)
{
    if (!Session.Server)
        return;
    try {
        Session.Server->ReportImageView({Session.VisitKey1, Session.VisitKey2, Session.CurrentHN, Session.VisitDate,
                                         Session.VisitKind, Session.VisitNumber},
                                        name, file);
    } catch (const ServerError& e) {
        qWarning().noquote()
            << QStringLiteral("docviewer: the view of %1 was not recorded: %2").arg(file, e.Description());
    }
}

ObjectContainer& Container(frmMain& form)
{
    // Created on first use and then kept, so Updated is connected once. A second connection would
    // run OLE1_Updated twice for one update.
    if (!form.OLE1) {
        form.OLE1 = new ObjectContainer(&form);
        QObject::connect(form.OLE1, &ObjectContainer::Updated, &form, [](int) { OLE1_Updated(); });
    }
    return *form.OLE1;
}

} // namespace

std::optional<DocCodeText> SecurityLevelText(int32_t level)
{
    // Codes start at 1, so row order is the code: level 2 reads table[1], "R". Reordering rows
    // would change the meaning of stored codes.
    static const DocCodeText table[] = {
        {QStringLiteral("U"), QStringLiteral("Usual Control")},
        {QStringLiteral("R"), QStringLiteral("Restrict")},
        {QStringLiteral("VR"), QStringLiteral("Very Restrict")},
    };
    if (level < 1 || level > 3)
        return std::nullopt;
    return table[level - 1];
}

std::optional<DocCodeText> DocumentTypeText(int32_t type)
{
    static const DocCodeText table[] = {
        {QStringLiteral("AR"), QStringLiteral("Autopsy Report")},
        {QStringLiteral("CD"), QStringLiteral("Cardio Diagnostics")},
        {QStringLiteral("CS"), QStringLiteral("Consultation")},
        {QStringLiteral("DI"), QStringLiteral("Diagnostic Imaging")},
        {QStringLiteral("DS"), QStringLiteral("Discharge Summary")},
        {QStringLiteral("ER"), QStringLiteral("Emergency Department Report")},
        {QStringLiteral("HP"), QStringLiteral("History and Physical Examination")},
        {QStringLiteral("OR"), QStringLiteral("Operative Report")},
        {QStringLiteral("PC"), QStringLiteral("Psychiatric Consultation")},
        {QStringLiteral("PE"), QStringLiteral("Psychiatric History and Physical Examination")},
        {QStringLiteral("PN"), QStringLiteral("Procedure Note")},
        {QStringLiteral("PG"), QStringLiteral("Progress Note")},
        {QStringLiteral("SP"), QStringLiteral("Surgical Pathology")},
        {QStringLiteral("TS"), QStringLiteral("Transfer Summary")},
    };
    // The limit is the table's length written out and must grow with it; code 14 reads table[13],
    // "TS", the last row.
    if (type < 1 || type > 14)
        return std::nullopt;
    return table[type - 1];
}

std::optional<DocCodeText> DocumentSourceText(int32_t source)
{
    static const DocCodeText table[] = {
        {QStringLiteral("SI"), QStringLiteral("Scanned Image")},
        {QStringLiteral("NI"), QStringLiteral("Non Scanned Image")},
        {QStringLiteral("SC"), QStringLiteral("Scanned Document")},
        {QStringLiteral("MD"), QStringLiteral("Machine Readable Text Document")},
        {QStringLiteral("FT"), QStringLiteral("Formatted Text")},
        {QStringLiteral("ID"), QStringLiteral("Image Data")},
        {QStringLiteral("AD"), QStringLiteral("Audio Data")},
        {QStringLiteral("OD"), QStringLiteral("Other Application Data")},
    };
    // As with the types, this limit has to match the number of rows.
    if (source < 1 || source > 8)
        return std::nullopt;
    return table[source - 1];
}

void ShowCurrentImage()
{
    ShowCurrentImagePage(1);
}

// Takes the item from ListBarCurrentItem, which callers set first. A position outside the image
// list loads nothing: it is corrected for the next call and answered with a beep.
void ShowCurrentImagePage(int page)
{
    if (!MainForm || !MainForm->ListBar)
        return;
    frmMain& form = *MainForm;
    const int count = form.ListBar->ItemCount(form.ListBar->FindGroup(kImageGroup));
    const int p = form.ListBarCurrentItem;
    if (p > 0 && p <= count) {
        // Disabling the list would hand its focus on; it gets it back.
        const FocusKeeper focus;
        // Loading lets events run, for instance in RemoveTempFile, and a click on a live list
        // would start a second load inside this one.
        form.ListBar->setEnabled(false);
        LoadImageDocument(p, page);
        SelectImageDocument();
        form.ListBar->setEnabled(true);
        return;
    }
    // With 5 images, position 9 becomes 5 and position 0 becomes 1; an empty list gives 0.
    if (p > 0)
        form.ListBarCurrentItem = int16_t(count);
    else
        form.ListBarCurrentItem = int16_t(count > 0 ? 1 : 0);
    Beep();
}

void LoadImageDocument(int item, int page)
{
    if (!MainForm || !MainForm->ImageX)
        return;
    const int p = item;
    // Returns before anything is reset, so a bad position leaves the page on display alone.
    if (p < 1 || p > Documents.ImageCount)
        return;
    frmMain& form = *MainForm;
    // The old page's state is dropped before the new one is fetched. If the fetch then fails, the
    // view is empty and ImageShown is false, so the earlier page cannot pass for the chosen
    // document.
    form.ShownImageItem = int16_t(p);
    // Where a list has no entry for the item, code 3 is used, which the tables above show as "VR",
    // "CS" and "SC".
    CurrentDoc.ShownImageLevel = At(Documents.ImageLevels, p, 3);
    CurrentDoc.ShownImageType = At(Documents.ImageTypes, p, 3);
    CurrentDoc.ShownImageSource = At(Documents.ImageSources, p, 3);
    Session.ImageShown = false;
    form.ImageX->Clear();
    form.ShownPage = QImage();
    form.ShownPageTurns = 0;
    form.ShownFilePage = page;
    // Stays 0 unless a later page is asked for; the pages are not counted when page 1 is shown.
    form.ShownFilePages = 0;

    const QString file = At(Documents.ImageFiles, p);
    const QString name = At(Documents.ImageNames, p);
    // A page read ahead is shown at once; the server then hears that it
    // was seen. Pages read ahead are first pages.
    std::optional<PreparedPage> ready = page == 1 ? TakePrefetched(file) : std::nullopt;
    if (ready) {
        // Gives the prepared page the same path a fetched file would have had.
        ready->fileName = TempPath(file);
        DisplayPage(form, [&](ImageX& view) { view.LoadPrepared(*ready); });
        CurrentDoc.ShownImageName = name;
        // DisplayPage handles a ServerError itself, so ImageShown is what tells whether the user
        // really got to see the page.
        if (Session.ImageShown)
            ReportView(file, name);
        PrefetchAround(p, form.ImageX->ZoomFactor());
        return;
    }
    QString message;
    QString error;
    try {
        DocumentFetcher fetcher;
        const bool ok = fetcher.FetchDocumentFile(Session.Server, message, Session.TempFolder, file, Session.VisitKey1,
                                                  Session.VisitKey2, Session.CurrentHN, Session.VisitDate,
                                                  Session.VisitKind, Session.VisitNumber, name, 1);
        if (ok) {
            const QString path = TempPath(file);
            // The inner try exists for the temporary file: it is removed on a failure too, and the
            // rethrow leaves the message to the outer handlers.
            try {
                if (page > 1)
                    form.ShownFilePages = PageCount(path);
                FirstDisplay(path, page);
            } catch (...) {
                RemoveTempFile(path);
                throw;
            }
            CurrentDoc.ShownImageName = name;
            // The pixels are in memory by now, so the file is no longer needed.
            RemoveTempFile(path);
            PrefetchAround(p, form.ImageX->ZoomFactor());
            return;
        }
    } catch (const ServerError& e) {
        error = e.Description();
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    // Reached when the fetch gave false, with the reason in message, and after an exception, with
    // the reason in error. The name is cleared because SelectImageDocument still runs afterwards
    // and would otherwise show a document that did not load.
    CurrentDoc.ShownImageName.clear();
    MsgBox(error + QLatin1Char('\r') + message, vbExclamation, QStringLiteral("Load Image"));
}

void FirstDisplay(const QString& fileName, int page)
{
    if (!MainForm || !MainForm->ImageX)
        return;
    DisplayPage(*MainForm, [&](ImageX& view) { view.LoadFile(fileName, page); });
}

// Shared by prepared pages and files, which differ only in the load step. A ServerError from that
// step is shown here and ends with ImageShown false; other exceptions pass to the caller.
void DisplayPage(frmMain& form, const std::function<void(ImageX&)>& load)
{
    ImageX& view = *form.ImageX;
    // Taken before the load, which may change the view's zoom, and applied again as the last step.
    const float remembered = CarriedZoomFactor(view.ZoomFactor());
    view.ClearFileName();
    SetStatusText(kPanelZoom, ZoomPercentText(view.ZoomFactor()));
    form.ResizeX();
    try {
        load(view);
    } catch (const ServerError& e) {
        MsgBox(e.Description(), vbCritical, QStringLiteral("Error Displaying Image"));
        Session.ImageShown = false;
        return;
    }
    Session.ImageShown = true;
    // Prints and saves take these pixels, not the display colours below.
    form.ShownPage = view.Image();
    form.ShownPageTurns = 0;
    form.ApplyImageColor();
    ZoomTo(remembered);
}

void SelectImageDocument()
{
    CurrentDoc.CurrentDocName = CurrentDoc.ShownImageName;
    CurrentDoc.CurrentDocLevel = CurrentDoc.ShownImageLevel;
    CurrentDoc.CurrentDocType = CurrentDoc.ShownImageType;
    CurrentDoc.CurrentDocSource = CurrentDoc.ShownImageSource;
    // Kind 1 marks an image and 2 an object; OpenHit checks for 1 before it treats a page as
    // already shown.
    CurrentDoc.CurrentDocKind = 1;
    ShowCurrentDocument();
    if (MainForm)
        MainForm->MarkCurrentDocument();
}

void OpenObjectDocument(int item)
{
    if (!MainForm)
        return;
    frmMain& form = *MainForm;
    // Leaves before the OpenObject fields change, so the SelectObjectDocument call that follows a
    // click still describes the object that is open.
    if (form.ObjectActive) {
        MsgBox(QStringLiteral("Program can activate 1 object at a time."), vbExclamation,
               QStringLiteral("Load Object"));
        return;
    }
    const int p = item;
    if (p < 1 || p > Documents.ObjectCount)
        return;
    form.OpenObjectItem = int16_t(p);
    CurrentDoc.OpenObjectLevel = At(Documents.ObjectLevels, p, 3);
    CurrentDoc.OpenObjectType = At(Documents.ObjectTypes, p, 3);
    CurrentDoc.OpenObjectSource = At(Documents.ObjectSources, p, 3);
    Session.ImageShown = false;
    if (form.ImageX)
        form.ImageX->Clear();

    const QString file = At(Documents.ObjectFiles, p);
    const QString name = At(Documents.ObjectNames, p);
    QString message;
    bool ok = false;
    try {
        DocumentFetcher fetcher;
        ok = fetcher.FetchDocumentFile(Session.Server, message, Session.TempFolder, file, Session.VisitKey1,
                                       Session.VisitKey2, Session.CurrentHN, Session.VisitDate, Session.VisitKind,
                                       Session.VisitNumber, name, 2);
    } catch (const ServerError& e) {
        // Puts the exception's text before whatever the fetcher left in message. Since ok is still
        // false, the block below reports both kinds of failure.
        message = e.Description() + QLatin1Char('\r') + message;
    } catch (const std::exception& e) {
        message = QString::fromUtf8(e.what()) + QLatin1Char('\r') + message;
    }
    if (!ok) {
        CurrentDoc.OpenObjectName.clear();
        if (!message.trimmed().isEmpty())
            MsgBox(message, vbExclamation, QStringLiteral("Load Object"));
        return;
    }
    CurrentDoc.OpenObjectName = name;
    try {
        // Stored before linking, because CloseObjectDocument finds the file to remove through this
        // field if a later step fails.
        form.ObjectTempPath = TempPath(file);
        // The file is read-only while the object is open; CloseObjectDocument makes it writable
        // again before deleting it.
        QFile::setPermissions(form.ObjectTempPath, QFile::ReadOwner);
        ObjectContainer& ole = Container(form);
        ole.CreateLink(form.ObjectTempPath);
        ole.FetchVerbs();
        // No verbs means there is nothing to open the file with. CloseObjectDocument then serves
        // as the clean-up, as it does in the handlers below.
        if (ole.ObjectVerbsCount() == 0) {
            MsgBox(QStringLiteral("Can't associate document with any application."), vbExclamation,
                   QStringLiteral("Load Object"));
            form.ObjectActive = false;
            CloseObjectDocument();
            return;
        }
        // Set before DoVerb because OLE1_Updated ignores updates while ObjectActive is false; one
        // arriving during the call would otherwise be lost and the object not closed.
        form.ObjectActive = true;
        ole.DoVerb(1);
    } catch (const ServerError& e) {
        MsgBox(e.Description(), vbExclamation, QStringLiteral("Load Object"));
        form.ObjectActive = false;
        CloseObjectDocument();
    } catch (const std::exception& e) {
        MsgBox(QString::fromUtf8(e.what()), vbExclamation, QStringLiteral("Load Object"));
        form.ObjectActive = false;
        CloseObjectDocument();
    }
}

void SelectObjectDocument()
{
    CurrentDoc.CurrentDocName = CurrentDoc.OpenObjectName;
    CurrentDoc.CurrentDocLevel = CurrentDoc.OpenObjectLevel;
    CurrentDoc.CurrentDocType = CurrentDoc.OpenObjectType;
    CurrentDoc.CurrentDocSource = CurrentDoc.OpenObjectSource;
    CurrentDoc.CurrentDocKind = 2;
    ShowCurrentDocument();
    if (MainForm)
        MainForm->MarkCurrentDocument();
}

// The order matters: the container lets go of the file, write permission returns, the pause gives
// an application time to release it, and only then is it deleted. Windows refuses to delete a
// read-only file or one held open without delete sharing.
void CloseObjectDocument()
{
    if (!MainForm)
        return;
    frmMain& form = *MainForm;
    if (form.OLE1)
        form.OLE1->Close();
    const QString path = form.ObjectTempPath;
    if (!path.isEmpty())
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    PauseAfterObject(form);
    DoEvents();
    if (!path.isEmpty())
        RemoveTempFile(path);
    // After a normal open the flag stays true through the pause and the deletion, so an attempt to
    // open another object meanwhile is refused.
    form.ObjectActive = false;
    form.ObjectTempPath.clear();
    if (form.List2)
        form.List2->Repaint();
    if (form.ListBar)
        form.ListBar->Repaint();
}

void RemoveTempFile(const QString& path)
{
    // The result is not checked, so a file that is missing or cannot be deleted goes unnoticed.
    // The events run afterwards can re-enter the viewer, which callers must allow for.
    QFile::remove(path);
    DoEvents();
}

void ListBar_ItemClick(int, int position)
{
    ResetIdle();
    if (!MainForm || !MainForm->ListBar)
        return;
    frmMain& form = *MainForm;
    // The open group decides what the position means; a click in a group other than these two just
    // resets the idle time.
    const QString key = form.ListBar->OpenGroupKey();
    if (key == kImageGroup) {
        form.ListBarCurrentItem = int16_t(position);
        ShowCurrentImage();
    } else if (key == kObjectGroup) {
        const FocusKeeper focus;
        // Disabled for the same reason as in ShowCurrentImagePage: fetching and closing an object
        // let events run.
        form.ListBar->setEnabled(false);
        OpenObjectDocument(position);
        SelectObjectDocument();
        form.ListBar->setEnabled(true);
    }
}

void ListBar_ItemHover(int, int position)
{
    // Loads nothing, but changes the item that the next ShowCurrentImage opens.
    if (MainForm)
        MainForm->ListBarCurrentItem = int16_t(position);
}

void OLE1_Updated()
{
    // Updates that come while no object is active, such as during linking, must not close
    // anything.
    if (!MainForm || !MainForm->ObjectActive)
        return;
    DoEvents();
    CloseObjectDocument();
}

} // namespace dv
