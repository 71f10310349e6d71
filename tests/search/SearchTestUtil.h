#pragma once

// Helpers of the search and visit-reading tests: a session logged on to a
// fixture server and the searches' module state put back to its start.

#include "../app/MainWindowTestUtil.h"

#include "app/Connection.h"
#include "search/SearchState.h"
#include "tests/support/ServerFixture.h"

namespace dv::test {

// Connects to `host` as a user does (the server gets the user name and
// password) and says whether the server accepted them.
inline bool ConnectAs(const QString& host, const QString& user, const QString& password)
{
    // A new server object takes the user the old one holds: drop it first.
    Session.Server.reset();
    // A fresh server object: a connection made while one exists carries over
    // the user that object holds.
    Session.Server.reset();
    Session.HandedUserKept = false;
    Session.UserName = user;
    Session.Password = password;
    QString h = host;
    return ConnectToServer(h, false, false) && Session.Server && Session.Server->IsLoggedOn();
}

inline void ClearSearchState()
{
    Visits = VisitResultSet{};
    LastSearch = SearchParameters{};
    HasSearched = false;
    SearchDialogResult = 0;
    Session.VisitCount = 0;
    Session.PatientName.clear();
    Session.CurrentHN.clear();
    Session.VisitId = 0;
    Session.VisitOnline = 0;
    Session.VisitServerHost.clear();
    Session.VisitKey1.clear();
    Session.VisitKey2.clear();
    Session.VisitKind = 0;
    Session.VisitNumber.clear();
    Session.VisitDate = QDateTime();
}

} // namespace dv::test
