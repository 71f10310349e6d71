#pragma once

// Helpers for the tests of the main window, connection, log-on and off-line
// requests: a clean settings file and session, scripted message-box answers
// and modal dialogs answered the way a person would.

#include "app/MsgBox.h"
#include "app/SessionState.h"
#include "components/SettingsStore.h"
#include "documents/DocumentList.h"
#include "settings/Settings.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QList>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <QVector>
#include <QWidget>
#include <QtTest>
#include <functional>

namespace dv::test {

inline void ClearSettings()
{
    QStandardPaths::setTestModeEnabled(true);
    QFile::remove(SettingsStore::FilePath(kSettingsApp));
}

inline void ClearSession()
{
    Session.Server.reset();
    Session.ServerHost.clear();
    Session.UserName.clear();
    Session.Password.clear();
    Session.HandedUserKept = false;
    Session.HandedUserName.clear();
    Session.HandedPassword.clear();
    Session.DialogAccepted = false;
    Session.CurrentHN.clear();
    Session.ImageShown = false;
    Offline.PendingRequests = IntArray{0};
    Offline.PendingCount = 0;
    Offline.DontAskAgain = false;
}

// Answers message boxes from a queue (vbCancel once it is empty) and keeps
// every box shown.
class ScriptedBoxes {
public:
    ScriptedBoxes()
    {
        SetMsgBoxHandler([this](const ShownMessage& m) {
            shown.push_back(m);
            return answers.isEmpty() ? int(vbCancel) : answers.takeFirst();
        });
    }
    ~ScriptedBoxes() { SetMsgBoxHandler(nullptr); }
    ScriptedBoxes(const ScriptedBoxes&) = delete;
    ScriptedBoxes& operator=(const ScriptedBoxes&) = delete;

    QStringList Titles() const
    {
        QStringList t;
        for (const ShownMessage& m : shown)
            t << m.title;
        return t;
    }

    QList<int> answers;
    QVector<ShownMessage> shown;
};

// Runs `act` on the next modal dialog of type T once it is up (polling, so
// it also finds dialogs opened deep inside the code under test). Returns a
// flag that turns true when the dialog was found. Polling stops at the
// timeout, or once `alive` (when given) turns false.
template <typename T>
std::shared_ptr<bool> WhenModal(std::function<void(T*)> act, int timeoutMs = 10000,
                                std::shared_ptr<bool> alive = nullptr)
{
    auto found = std::make_shared<bool>(false);
    auto deadline = std::make_shared<QDeadlineTimer>(timeoutMs);
    auto poll = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> self = poll;
    *poll = [found, deadline, self, act, alive] {
        if (alive && !*alive)
            return;
        if (auto* w = qobject_cast<T*>(QApplication::activeModalWidget())) {
            *found = true;
            act(w);
            return;
        }
        if (!deadline->hasExpired())
            if (auto next = self.lock())
                QTimer::singleShot(10, [next] { (*next)(); });
    };
    QTimer::singleShot(0, [poll] { (*poll)(); });
    return found;
}

} // namespace dv::test
