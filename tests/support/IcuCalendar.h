#pragma once

#include <QDate>
#include <QString>
#include <memory>
#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class SimpleDateFormat;
U_NAMESPACE_END

namespace dv::test {

// Writes dates with ICU's Buddhist calendar in the Thai locale, with an ICU
// date pattern such as "d MMM yy": an independent calendar to check the
// client's own Thai date forms against.
class IcuThaiBuddhistFormat {
public:
    explicit IcuThaiBuddhistFormat(const QString& pattern);
    ~IcuThaiBuddhistFormat();

    bool IsValid() const { return format_ != nullptr; }
    // Empty text when ICU fails or the date is invalid.
    QString Format(const QDate& date) const;

private:
    std::unique_ptr<icu::SimpleDateFormat> format_;
};

} // namespace dv::test
