#pragma once

#include "server/DocumentServer.h"

#include <QDialog>
#include <QString>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace dv {

class PictureButton;
class ServerError;

// Finds a patient's HN by part of the name through the document server.
// Created anew for each use.
class PatientLookup {
public:
    explicit PatientLookup(QWidget* parent = nullptr);

    // Shows the look-up dialog; returns the chosen HN, or empty text when the
    // user chose none. Throws ServerError when there is no server or it
    // cannot be asked.
    QString FindHN(std::shared_ptr<DocumentServer>& server);

    // Most matches listed at once, and the longest name part asked for.
    static constexpr int kMaxRows = 200;
    static constexpr int kMaxNameChars = 100;

private:
    QWidget* parent_;
};

// Whole years from `born` to `today`; -1 when either is unknown or born is
// after today.
int AgeInYears(const QDate& born, const QDate& today);
// The look-up's texts for a match: date of birth as a Thai short date, age
// in years, sex ("Male", "Female"); empty when the server does not know.
QString BirthDateText(const PatientMatch& match);
QString AgeText(const PatientMatch& match, const QDate& today);
QString SexText(const PatientMatch& match);

// The dialog behind FindHN: a name part, the matches (HN, name, date of
// birth, age and sex, which tell namesakes apart), OK and Cancel. A failed server call closes it and is reported by
// FindHN.
class frmFindPatient : public QDialog {
    Q_OBJECT
public:
    frmFindPatient(DocumentServer& server, QWidget* parent = nullptr);
    ~frmFindPatient() override;

    QLineEdit* txtName = nullptr;
    QPushButton* cmdFind = nullptr;
    QTreeWidget* lstPatients = nullptr;
    QLabel* lblInfo = nullptr;
    PictureButton* cmdOK = nullptr;
    PictureButton* cmdCancel = nullptr;

    // The chosen HN once accepted.
    QString ChosenHN() const { return chosen_; }
    // The error that ended the dialog, if any.
    const std::optional<ServerError>& Failure() const;

    void cmdFind_Click();
    void cmdOK_Click();
    void cmdCancel_Click();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    DocumentServer& server_;
    QString chosen_;
    std::unique_ptr<std::optional<ServerError>> failure_;
};

} // namespace dv
