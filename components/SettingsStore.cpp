/*
 * Reads and writes settings as text in one INI file per application. Every call opens its own
 * QSettings object, so nothing is cached here between calls.
 */
#include "components/SettingsStore.h"

#include <QSettings>
#include <QStandardPaths>

namespace dv {

QString SettingsStore::FilePath(const QString& application)
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') + application +
           QStringLiteral(".ini");
}

QString SettingsStore::Get(const QString& application, const QString& key, const QString& section, int) const
{
    const QSettings settings(FilePath(application), QSettings::IniFormat);
    // The section becomes the QSettings group: section "Scan" with key "Mode" is looked up as
    // "Scan/Mode".
    const QVariant value = settings.value(section + QLatin1Char('/') + key);
    // A hand-edited value with commas and no quotes reads as a list.
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.isValid() ? value.toString() : QString();
}

void SettingsStore::Save(const QString& application, const QString& key, const QString& value, const QString& section,
                         int) const
{
    QSettings settings(FilePath(application), QSettings::IniFormat);
    settings.setValue(section + QLatin1Char('/') + key, value);
    // Writes the change out before returning; a failure would show only in status(), which is not
    // read.
    settings.sync();
}

} // namespace dv
