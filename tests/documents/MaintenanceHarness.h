#pragma once

// A viewer logged on to a real docserver, for the document-maintenance tests:
// the main window on the offscreen platform, a patient of our own with one
// visit, and helpers that answer message boxes and modal dialogs as a person
// would.

#include "app/LogOn.h"
#include "app/MsgBox.h"
#include "app/SessionState.h"
#include "documents/DeleteDocuments.h"
#include "documents/DocumentList.h"
#include "documents/Import.h"
#include "documents/ReadNode.h"
#include "search/Search.h"
#include "search/SearchState.h"
#include "server/RemoteActivation.h"
#include "server/ServerError.h"
#include "tests/support/ServerFixture.h"
#include "viewer/frmMain.h"

#include <QApplication>
#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

namespace dv::test {

inline constexpr char kMaintHN[] = "4790001";
inline constexpr char kMaintName[] = "Maintenance Patient";
inline constexpr char kMaintVN[] = "VN6790001";

// Records every message box and answers it.
class MessageLog {
public:
    explicit MessageLog(int answer = vbOK) : answer_(answer)
    {
        SetMsgBoxHandler([this](const ShownMessage& m) {
            shown.push_back(m);
            if (respond)
                return respond(m);
            return answer_;
        });
    }
    ~MessageLog() { SetMsgBoxHandler({}); }
    MessageLog(const MessageLog&) = delete;
    MessageLog& operator=(const MessageLog&) = delete;

    int Count(const QString& title) const
    {
        int n = 0;
        for (const ShownMessage& m : shown)
            n += m.title == title ? 1 : 0;
        return n;
    }

    QVector<ShownMessage> shown;
    std::function<int(const ShownMessage&)> respond;

private:
    int answer_;
};

// Runs `act` once on the modal dialog of type T as soon as it is up (polled
// from the event loop, so it works inside exec()). The watch ends with the
// object, so a dialog that never came cannot be acted on by a later test.
template <typename T> class WhenModal {
public:
    explicit WhenModal(std::function<void(T*)> act) : act_(std::move(act))
    {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
            if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
                timer_.stop();
                ran = true;
                act_(dialog);
            }
        });
        timer_.start();
    }
    WhenModal(const WhenModal&) = delete;
    WhenModal& operator=(const WhenModal&) = delete;

    bool ran = false;

private:
    std::function<void(T*)> act_;
    QTimer timer_;
};

// Clears what the client keeps between tests.
inline void ResetClientState()
{
    Session = SessionState{};
    Documents = DocumentList{};
    CurrentDoc = CurrentDocument{};
    Visits = VisitResultSet{};
    LastSearch = SearchParameters{};
    HasSearched = false;
    SearchDialogResult = 0;
    Deleting = DeleteState{};
    Imports = ImportState{};
}

class ViewerOnServer {
public:
    explicit ViewerOnServer(const char* user = kClerkUser, const char* password = kClerkPassword) : fx(SiteOptions())
    {
        QStandardPaths::setTestModeEnabled(true);
        QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Tormel")).clear();
        ResetClientState();
        if (!fx.Ok()) {
            error = fx.Error();
            return;
        }
        fx.AddPatient(QString::fromLatin1(kMaintHN), QString::fromLatin1(kMaintName));
        visit = fx.AddVisit(QString::fromLatin1(kMaintHN), 1, QString::fromLatin1(kMaintVN),
                            QDateTime(QDate::currentDate().addDays(-3), QTime(9, 30)), true, fx.Host());
        try {
            Session.Server = CreateObject(fx.ClassName(), fx.Host());
        } catch (const ServerError& e) {
            error = e.Description();
            return;
        }
        Session.ServerHost = fx.Host();
        Session.UserName = QString::fromLatin1(user);
        Session.Password = QString::fromLatin1(password);
        Session.Server->SetUserName(Session.UserName);
        Session.Server->SetPassword(Session.Password);
        if (!Session.Server->IsLoggedOn()) {
            error = QStringLiteral("the server refused the log-on of %1").arg(Session.UserName);
            return;
        }
        Session.TempFolder = QDir::tempPath() + QLatin1Char('/');
        form = std::make_unique<frmMain>();
        form->show();
        ApplyUserRights();
    }
    ~ViewerOnServer()
    {
        form.reset();
        ResetClientState();
    }

    // Accounts only: each test files its own patient.
    static ServerFixture::Options SiteOptions()
    {
        ServerFixture::Options o;
        o.withSite = false;
        return o;
    }

    bool Ok() const { return error.isEmpty() && form; }

    FixtureDocument AddDoc(int docClass, const QString& comment, int level = 1, int type = 3, int source = 1)
    {
        return docClass == 1 ? fx.AddDocument(visit.id, 1, comment, ServerFixture::PngPage(), QStringLiteral("png"),
                                              level, type, source)
                             : fx.AddDocument(visit.id, 2, comment, ServerFixture::TextObject(), QStringLiteral("txt"),
                                              level, type, source);
    }

    // A search of the patient over the last `years` years, as the dialog does.
    void Search(const QString& hn = QString::fromLatin1(kMaintHN), int years = 2)
    {
        LastSearch = SearchParameters{};
        LastSearch.HN = hn;
        LastSearch.LastDate = QDate::currentDate();
        LastSearch.FirstDate = QDate::currentDate().addYears(-years);
        HasSearched = true;
        RunSearch(LastSearch.HN, LastSearch.FirstDate, LastSearch.LastDate, LastSearch.NumberKind, LastSearch.VNText,
                  LastSearch.ANText, LastSearch.Limit);
    }

    // Position (1-based) of the visit in the result set, 0 when not listed.
    static int VisitPosition(const QString& number)
    {
        for (int i = 0; i < Session.VisitCount && i < Visits.VisitNumbers.size(); ++i)
            if (Visits.VisitNumbers[i] == number)
                return i + 1;
        return 0;
    }

    // Clicks the visit in the All group, as ReadNode sees a click.
    bool OpenVisit(const QString& number = QString::fromLatin1(kMaintVN))
    {
        const int pos = VisitPosition(number);
        if (pos == 0) {
            qWarning("visit %s not listed among %d visits", qPrintable(number), int(Session.VisitCount));
            for (const ShownMessage& m : messages.shown)
                qWarning("message %s: %s", qPrintable(m.title), qPrintable(m.text));
            return false;
        }
        int16_t group = 1;
        int16_t index = static_cast<int16_t>(pos);
        ReadNode(group, index);
        return Session.VisitNumber == number;
    }

    // Opens a list-bar group (1 Image, 2 Object).
    void OpenGroup(int group) { form->ListBar->SetOpenGroup(group); }

    // The current document as opening image (group 1) or object (group 2)
    // number `position` of the list leaves it.
    static void MakeCurrent(int group, int position)
    {
        const bool images = group == 1;
        CurrentDoc.CurrentDocName = (images ? Documents.ImageNames : Documents.ObjectNames).value(position - 1);
        CurrentDoc.CurrentDocKind = images ? 1 : 2;
        CurrentDoc.CurrentDocLevel = (images ? Documents.ImageLevels : Documents.ObjectLevels).value(position - 1);
        CurrentDoc.CurrentDocType = (images ? Documents.ImageTypes : Documents.ObjectTypes).value(position - 1);
        CurrentDoc.CurrentDocSource = (images ? Documents.ImageSources : Documents.ObjectSources).value(position - 1);
    }

    QStringList Listed(int group) const
    {
        QStringList names;
        for (int i = 1; i <= form->ListBar->ItemCount(group); ++i)
            names << form->ListBar->ItemText(group, i);
        return names;
    }

    QStringList StoredComments(int docClass) const
    {
        QStringList names;
        for (const FixtureDocument& d : fx.Documents(visit.id))
            if (d.docClass == docClass)
                names << d.comment;
        names.sort();
        return names;
    }

    MessageLog messages; // every box while the viewer lives, answered OK
    ServerFixture fx;
    FixtureVisit visit;
    std::unique_ptr<frmMain> form;
    QString error;
};

} // namespace dv::test
