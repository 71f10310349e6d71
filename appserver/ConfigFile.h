#pragma once

#include "appserver/ServerMain.h"

#include <QString>

namespace dv::appserver {

// Reads a server configuration (INI):
//
//   [server]
//   listen = 0.0.0.0:50735            ; empty: no network listener
//   host_name = docs.hospital.example ; the host clients reach this server by
//   tls_cert = /etc/docserver/cert.pem ; required unless listen is loopback
//   tls_key = /etc/docserver/key.pem
//   session_idle_minutes = 30
//   min_password_length = 8
//   restore_delay_seconds = 3
//   lock_after_failures = 10          ; consecutive failed log-ons that disable an account; 0 never
//   hn_pattern = [A-Za-z]{0,3}[0-9]{1,20}           ; what an HN looks like (whole text)
//   visit_number_pattern = [A-Za-z]{0,3}[0-9]{1,20} ; what a VN or AN looks like
//
//   [db.main]                          ; one group per database
//   driver = QSQLITE                   ; or QPSQL
//   connection = /var/lib/docserver/docserver.db ; PostgreSQL: libpq conninfo
//   content = /var/lib/docserver/content
//   archive = /var/lib/docserver/archive
//
//   [classes]                          ; class name = database group
//   Halvex.Wystan = main
//
// Relative paths are taken from the file's folder. Throws std::runtime_error
// naming the first problem.
ServerConfig ReadConfigFile(const QString& path);

} // namespace dv::appserver
