#pragma once

#include <QString>

namespace dv {

// Key/value store of the workstation settings: one INI file per user and
// application under the standard config location. Create one for each call.
class SettingsStore {
public:
    // The stored text, or empty text when the key is absent or unreadable.
    QString Get(const QString& application, const QString& key, const QString& section, int flag) const;
    // Stores the text, creating section and key as needed; errors are ignored.
    void Save(const QString& application, const QString& key, const QString& value, const QString& section,
              int flag) const;

    // The file that holds `application`'s settings.
    static QString FilePath(const QString& application);
};

} // namespace dv
