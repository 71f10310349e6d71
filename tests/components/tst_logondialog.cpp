/*
 * Drives the log-on prompt with simulated keys and clicks and checks what comes back in the
 * caller's user and password strings. Prompt blocks until the dialog is answered, so each test
 * first queues its actions with WhenPromptShows and only then calls Prompt; in the other order
 * nothing would answer. The strings go in as well as out: the name given is shown, while the old
 * password is not.
 */
#include "app/PictureButton.h"
#include "components/LogonDialog.h"

#include <QLineEdit>
#include <QtTest>
#include <functional>

using namespace dv;

namespace {

// Acts on the prompt once it is up, as a person would. A failed check
// inside `act` leaves the prompt open; it is then cancelled so the test ends.
void WhenPromptShows(std::function<void(QWidget*)> act)
{
    // The zero timer fires only once an event loop runs, which is the one the modal prompt starts.
    QTimer::singleShot(0, [act] {
        QWidget* prompt = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((prompt = QApplication::activeModalWidget()) != nullptr, 5000);
        // `act` normally closes the prompt and may thereby destroy it; the guarded pointer then
        // turns null instead of dangling.
        QPointer<QWidget> guard(prompt);
        act(prompt);
        if (guard && guard->isVisible()) {
            QTest::qFail("the prompt stayed open", __FILE__, __LINE__);
            guard->close();
        }
    });
}

// Gives null when the prompt has no line edit of that object name.
QLineEdit* Field(QWidget* prompt, const char* name)
{
    return prompt->findChild<QLineEdit*>(QString::fromLatin1(name));
}

} // namespace

class tst_logondialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void okReturnsWhatWasTyped();
    void givingUpEmptiesBoth_data();
    void givingUpEmptiesBoth();
    void showsTheNameGivenAndAskForThePasswordAfresh();
    void enterConfirms();
};

void tst_logondialog::okReturnsWhatWasTyped()
{
    LogonDialog logon;
    QString user;
    QString password;
    WhenPromptShows([](QWidget* prompt) {
        QLineEdit* name = Field(prompt, "txtUserName");
        QLineEdit* pass = Field(prompt, "txtPassword");
        QVERIFY(name && pass);
        // No name was given, so typing starts in the name field.
        QCOMPARE(prompt->focusWidget(), name);
        QTest::keyClicks(name, " doctor ");
        QTest::keyClicks(pass, "s3cret pass");
        QTest::mouseClick(prompt->findChild<PictureButton*>("cmdOK"), Qt::LeftButton);
    });
    QVERIFY(logon.Prompt(user, password));
    QCOMPARE(user, QStringLiteral(" doctor ")); // the caller trims what it stores
    QCOMPARE(password, QStringLiteral("s3cret pass"));
}

void tst_logondialog::givingUpEmptiesBoth_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("cancel button") << "cancel";
    QTest::newRow("escape key") << "escape";
    QTest::newRow("window closed") << "close";
}

void tst_logondialog::givingUpEmptiesBoth()
{
    QFETCH(QString, how);
    LogonDialog logon;
    // Both strings start filled, so finding them empty afterwards shows that giving up clears
    // them, and that "typed" is not handed back either.
    QString user = QStringLiteral("nurse");
    QString password = QStringLiteral("old-pass");
    WhenPromptShows([how](QWidget* prompt) {
        QTest::keyClicks(Field(prompt, "txtPassword"), "typed");
        if (how == QLatin1String("cancel"))
            QTest::mouseClick(prompt->findChild<PictureButton*>("cmdCancel"), Qt::LeftButton);
        else if (how == QLatin1String("escape"))
            QTest::keyClick(prompt, Qt::Key_Escape);
        else
            prompt->close();
    });
    QVERIFY(!logon.Prompt(user, password));
    QVERIFY(user.isEmpty());
    QVERIFY(password.isEmpty());
}

void tst_logondialog::showsTheNameGivenAndAskForThePasswordAfresh()
{
    LogonDialog logon;
    QString user = QStringLiteral("clerk");
    QString password = QStringLiteral("clerk-pass-1");
    WhenPromptShows([](QWidget* prompt) {
        QLineEdit* name = Field(prompt, "txtUserName");
        QLineEdit* pass = Field(prompt, "txtPassword");
        QCOMPARE(name->text(), QStringLiteral("clerk"));
        // The previous user's password is never offered again.
        QCOMPARE(pass->text(), QString());
        QCOMPARE(pass->echoMode(), QLineEdit::Password);
        // With a name given, the password field has the focus.
        QCOMPARE(prompt->focusWidget(), pass);
        // Clearing both and confirming is how a user gives up too.
        name->clear();
        pass->clear();
        QTest::mouseClick(prompt->findChild<PictureButton*>("cmdOK"), Qt::LeftButton);
    });
    // Prompt returns true here, unlike after a cancel, so a caller cannot tell from the result
    // alone that the user gave up; it must look at the strings too.
    QVERIFY(logon.Prompt(user, password));
    QVERIFY(user.isEmpty());
    QVERIFY(password.isEmpty());
}

void tst_logondialog::enterConfirms()
{
    LogonDialog logon;
    QString user = QStringLiteral("viewer");
    QString password;
    WhenPromptShows([](QWidget* prompt) {
        QLineEdit* pass = Field(prompt, "txtPassword");
        QTest::keyClicks(pass, "viewer-pass-1");
        // Return is pressed in the password field and no button is clicked, so the key alone has
        // to confirm.
        QTest::keyClick(pass, Qt::Key_Return);
    });
    QVERIFY(logon.Prompt(user, password));
    QCOMPARE(user, QStringLiteral("viewer"));
    QCOMPARE(password, QStringLiteral("viewer-pass-1"));
}

// Widgets need a QApplication, which this macro creates, unlike the guiless one.
QTEST_MAIN(tst_logondialog)
#include "tst_logondialog.moc"
