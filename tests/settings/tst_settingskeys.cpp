/*
 * Checks the typed settings readers and savers against the raw text in the store and against the
 * file on disk. A table of readers and a table of defaults share the same names, so one loop can
 * compare every listed reader with its default when the file is missing, garbled or unusable.
 * Single values go through data tables instead: the reader rows store raw text and read it typed,
 * the writer rows save typed and look at the raw text. All tests work on one settings file in Qt's
 * test location, which has to be restored to a usable state before each row.
 */
#include "components/SettingsStore.h"
#include "settings/Settings.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtTest>
#include <functional>

using namespace dv;

namespace {

// One typed reader, its result as a variant so a table can hold them all.
struct Reader {
    // Ties the entry to its line in DefaultOf and to the rows of readerRule_data, so the three
    // have to be spelled alike.
    const char* name;
    QString section;
    QString key;
    // Called when a test runs, not when the table is built, so it sees what the current row has
    // stored.
    std::function<QVariant()> read;
};

// The table is built on the first call and kept, so references into it stay valid. A reader added
// here needs a line in DefaultOf too; without one the expected value is an invalid variant and the
// comparison fails. Whole numbers are cast to int to match the int literals used as expected
// values.
const QVector<Reader>& Readers()
{
    static const QVector<Reader> readers = {
        {"AutoLogOff", kSecWorkstation, "Auto Log Off", [] { return QVariant(int(GetAutoLogOff())); }},
        {"BackColor", kSecWorkstation, "Back Color", [] { return QVariant(int(GetBackColor())); }},
        {"ForeColor", kSecWorkstation, "Fore Color", [] { return QVariant(int(GetForeColor())); }},
        {"ImageBackColor", kSecWorkstation, "Image Back Color", [] { return QVariant(int(GetImageBackColor())); }},
        {"UseCustomColor", kSecWorkstation, "Use Custom Color", [] { return QVariant(GetUseCustomColor()); }},
        {"SearchPeriod", kSecWorkstation, "Search Period", [] { return QVariant(int(GetSearchPeriod())); }},
        {"ListenPort", kSecWorkstation, "Listen Port", [] { return QVariant(int(GetListenPort())); }},
        {"ImageDpi", kSecUserScreen, "Image DPI", [] { return QVariant(int(GetImageDpi())); }},
        {"ScreenDpi", kSecUserScreen, "Screen DPI", [] { return QVariant(int(GetScreenDpi())); }},
        {"ZoomFactor", kSecUserScreen, "Zoom Factor", [] { return QVariant(GetZoomFactor()); }},
        {"LastUser", kSecWorkstation, "LastUser", [] { return QVariant(GetLastUser()); }},
        {"RecentServer1", kSecLastServer, "1", [] { return QVariant(GetRecentServer1()); }},
        {"RemoteHosts", kSecWorkstation, "Remote Hosts", [] { return QVariant(GetRemoteHosts()); }},
    };
    return readers;
}

const Reader& ReaderNamed(const QString& name)
{
    for (const Reader& r : Readers())
        if (name == QLatin1String(r.name))
            return r;
    // A misspelt name in a data row ends the program here instead of testing the wrong reader.
    // qFatal does not return, so no value is needed after it.
    qFatal("no reader %s", qPrintable(name));
}

// The colours are numbers with red in the lowest byte, so 0x808000 is red 0, green 128, blue 128.
// The zoom is given as a float on purpose, because CompareRead picks its way of comparing by the
// type of the expected value.
QVariant DefaultOf(const char* name)
{
    static const QHash<QString, QVariant> defaults = {
        {"AutoLogOff", 5},          {"BackColor", 0x808000}, {"ForeColor", 0xFFFF80}, {"ImageBackColor", 0xC0FFFF},
        {"UseCustomColor", true},   {"SearchPeriod", 2},     {"ListenPort", 3131},    {"ImageDpi", 300},
        {"ScreenDpi", 72},          {"ZoomFactor", 1.0f},    {"LastUser", QString()}, {"RecentServer1", QString()},
        {"RemoteHosts", QString()},
    };
    return defaults.value(QString::fromLatin1(name));
}

QString SettingsFile()
{
    return SettingsStore::FilePath(kSettingsApp);
}

// The type of the expected value picks the comparison: floats go through QCOMPARE's tolerant float
// check, and strings are compared as text. A failed QCOMPARE leaves this helper only, so a loop
// over the readers goes on to the next one while the test is already marked as failed.
void CompareRead(const QVariant& actual, const QVariant& expected)
{
    if (expected.typeId() == QMetaType::Float)
        QCOMPARE(actual.toFloat(), expected.toFloat());
    else if (expected.typeId() == QMetaType::QString)
        QCOMPARE(actual.toString(), expected.toString());
    else
        QCOMPARE(actual, expected);
}

} // namespace

class tst_settingskeys : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void emptyStoreGivesDefaultsAndWritesNothing();
    void readerRule_data();
    void readerRule();
    void writerRule_data();
    void writerRule();
    void savedValueIsReadBackAtOnce();
    void handEditedFileIsRead();
    void garbageFileGivesDefaults();
    void unusableFileGivesDefaults_data();
    void unusableFileGivesDefaults();
};

// Has to run before the settings path is first used. Test mode sends Qt's standard locations to a
// folder of their own, and init deletes what it finds at that path.
void tst_settingskeys::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
}

// Runs before every row and has to undo whatever unusableFileGivesDefaults left behind, in this
// order: a plain file in place of the folder, then the settings file, then a folder in place of
// that file.
void tst_settingskeys::init()
{
    const QString folder = QFileInfo(SettingsFile()).absolutePath();
    if (QFileInfo(folder).isFile())
        QFile::remove(folder);
    QFile::remove(SettingsFile());
    // QFile::remove does not remove a folder, so a folder standing at the file's path is cleared
    // separately.
    QDir(SettingsFile()).removeRecursively();
    // Some tests write the file themselves with QFile, which does not create missing folders.
    QDir().mkpath(folder);
}

void tst_settingskeys::emptyStoreGivesDefaultsAndWritesNothing()
{
    for (const Reader& r : Readers()) {
        const QVariant value = r.read();
        CompareRead(value, DefaultOf(r.name));
    }
    // init removed the file, so if it exists now, one of the readers must have created it.
    QVERIFY2(!QFile::exists(SettingsFile()), "reading must not write defaults");
}

// Each row stores one raw text and names the value the reader must make of it. Numbers are trimmed
// first; text that is no number, or lies outside the reader's range, gives the default.
void tst_settingskeys::readerRule_data()
{
    QTest::addColumn<QString>("reader");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QVariant>("expected");

    auto row = [](const char* tag, const char* reader, const QString& stored, const QVariant& expected) {
        QTest::newRow(tag) << QString::fromLatin1(reader) << stored << expected;
    };
    row("auto log off: spaces around 7", "AutoLogOff", "  7  ", 7);
    row("auto log off: letters", "AutoLogOff", "abc", 5);
    row("auto log off: 0 switches it off", "AutoLogOff", "0", 0);
    row("auto log off: empty", "AutoLogOff", "", 5);
    // The reader has no upper limit of its own below the 16-bit one: 90 is returned although it is
    // above 30, whereas 40000 does not fit and gives 5.
    row("auto log off: above 30 kept", "AutoLogOff", "90", 90);
    row("auto log off: beyond 16 bits", "AutoLogOff", "40000", 5);
    // A fraction is not rounded or cut to 7; the text counts as unreadable and gives 5.
    row("auto log off: fraction", "AutoLogOff", "7.5", 5);

    row("back color: stored", "BackColor", "255", 255);
    row("back color: trimmed", "BackColor", " 65280 ", 65280);
    row("back color: word", "BackColor", "red", 0x808000);
    // This is 2 to the power of 32. Cut to 32 bits it would become 0, a valid black, so the reader
    // must notice the overflow and return the default.
    row("back color: beyond 32 bits", "BackColor", "4294967296", 0x808000);
    row("fore color: stored", "ForeColor", "16777215", 0xFFFFFF);
    row("fore color: empty", "ForeColor", "", 0xFFFF80);
    // 0 is a proper colour, black, and must not be mistaken for a missing value.
    row("image back color: stored", "ImageBackColor", "0", 0);
    row("image back color: garbage", "ImageBackColor", "12ab", 0xC0FFFF);

    // The setting is false only when the trimmed text is exactly 0. Empty text, words and even 00
    // count as true, so this is a comparison of text and not of numbers.
    row("custom color: 0 is false", "UseCustomColor", "0", false);
    row("custom color: 0 with spaces is false", "UseCustomColor", " 0 ", false);
    row("custom color: 1", "UseCustomColor", "1", true);
    row("custom color: empty", "UseCustomColor", "", true);
    row("custom color: word", "UseCustomColor", "no", true);
    row("custom color: 00", "UseCustomColor", "00", true);

    // The reader accepts 1 to 50. The saver is stricter, as writerRule_data shows, so a stored 50
    // is honoured although the saver would not write it.
    row("search period: 50 accepted", "SearchPeriod", "50", 50);
    row("search period: 51", "SearchPeriod", "51", 2);
    row("search period: 1 accepted", "SearchPeriod", "1", 1);
    row("search period: 0", "SearchPeriod", "0", 2);
    row("search period: negative", "SearchPeriod", "-3", 2);
    row("search period: word", "SearchPeriod", "two", 2);

    // Valid ports run from 1025 to 32767, the top of a signed 16-bit number. 32768 is the first
    // that does not fit.
    row("listen port: 1024", "ListenPort", "1024", 3131);
    row("listen port: 1025", "ListenPort", "1025", 1025);
    row("listen port: 32767", "ListenPort", "32767", 32767);
    row("listen port: 32768", "ListenPort", "32768", 3131);
    row("listen port: 40000", "ListenPort", "40000", 3131);
    row("listen port: word", "ListenPort", "port", 3131);

    // Image DPI is accepted from 1 to 700. One step outside at either end gives 300, not the
    // nearest limit.
    row("image dpi: 700", "ImageDpi", "700", 700);
    row("image dpi: 701", "ImageDpi", "701", 300);
    row("image dpi: 0", "ImageDpi", "0", 300);
    row("image dpi: 1", "ImageDpi", "1", 1);
    row("screen dpi: 200", "ScreenDpi", "200", 200);
    row("screen dpi: 201", "ScreenDpi", "201", 72);
    row("screen dpi: word", "ScreenDpi", "high", 72);

    // The zoom must be above 0 and at most 10, with 10 itself allowed. A value outside gives 1.0
    // and is not clamped.
    row("zoom: ten", "ZoomFactor", "10", 10.0f);
    row("zoom: just above ten", "ZoomFactor", "10.01", 1.0f);
    row("zoom: 0", "ZoomFactor", "0", 1.0f);
    row("zoom: negative", "ZoomFactor", "-0.5", 1.0f);
    row("zoom: two decimals", "ZoomFactor", "0.25", 0.25f);
    row("zoom: word", "ZoomFactor", "big", 1.0f);
    // Qt parses nan as a number, and every ordering comparison with it is false. A range check
    // that only looks for too small or too large would let it through.
    row("zoom: not a number", "ZoomFactor", "nan", 1.0f);

    // Text settings come back untouched, outer spaces included. Trimming the user name is the
    // saver's work, not the reader's.
    row("last user: as stored", "LastUser", " somchai ", QStringLiteral(" somchai "));
    row("recent server: as stored", "RecentServer1", "docs.example.org:7000", QStringLiteral("docs.example.org:7000"));
    row("remote hosts: commas kept", "RemoteHosts", "10.0.0.5,his.example.org",
        QStringLiteral("10.0.0.5,his.example.org"));
}

void tst_settingskeys::readerRule()
{
    QFETCH(QString, reader);
    QFETCH(QString, stored);
    QFETCH(QVariant, expected);
    const Reader& r = ReaderNamed(reader);
    SaveSetting(r.section, r.key, stored);
    // Checks first that the store returns the raw text unchanged, so that a failure in the next
    // line points at the typed reader.
    QCOMPARE(GetSetting(r.section, r.key), stored);
    CompareRead(r.read(), expected);
}

// Each row holds a save call and the exact text it must leave under the key.
void tst_settingskeys::writerRule_data()
{
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<std::function<void()>>("write");
    QTest::addColumn<QString>("stored"); // null: nothing written

    // The save is passed as a function and run later by writerRule. Saving right here would be
    // useless, because init empties the store before each row runs.
    auto row = [](const char* tag, const QString& section, const char* key, std::function<void()> write,
                  const QString& stored) {
        QTest::newRow(tag) << section << QString::fromLatin1(key) << write << stored;
    };
    const QString ws = kSecWorkstation;
    row(
        "auto log off", ws, "Auto Log Off", [] { SaveAutoLogOff(12); }, "12");
    row(
        "auto log off: 0", ws, "Auto Log Off", [] { SaveAutoLogOff(0); }, "0");
    // Colours are written in decimal: 0x808000 is 128 * 65536 + 128 * 256 = 8421376.
    row(
        "back color", ws, "Back Color", [] { SaveBackColor(0x808000); }, "8421376");
    row(
        "fore color", ws, "Fore Color", [] { SaveForeColor(255); }, "255");
    row(
        "image back color", ws, "Image Back Color", [] { SaveImageBackColor(0xC0FFFF); }, "12648447");
    row(
        "custom color true", ws, "Use Custom Color", [] { SaveUseCustomColor(true); }, "1");
    row(
        "custom color false", ws, "Use Custom Color", [] { SaveUseCustomColor(false); }, "0");
    row(
        "search period 20", ws, "Search Period", [] { SaveSearchPeriod(20); }, "20");
    // 20 is still saved but 21 is replaced by the default 2, not lowered to 20. The saver's limit
    // is thus well below the 50 that the reader accepts.
    row(
        "search period 21 saved as 2", ws, "Search Period", [] { SaveSearchPeriod(21); }, "2");
    row(
        "search period 30 saved as 2", ws, "Search Period", [] { SaveSearchPeriod(30); }, "2");
    row(
        "search period 0 saved as 2", ws, "Search Period", [] { SaveSearchPeriod(0); }, "2");
    row(
        "search period 1", ws, "Search Period", [] { SaveSearchPeriod(1); }, "1");
    row(
        "listen port 80 saved as 3131", ws, "Listen Port", [] { SaveListenPort(80); }, "3131");
    // The saver draws the same line as the reader: 1024 is replaced by 3131 and 1025 is kept.
    row(
        "listen port 1024 saved as 3131", ws, "Listen Port", [] { SaveListenPort(1024); }, "3131");
    row(
        "listen port 1025", ws, "Listen Port", [] { SaveListenPort(1025); }, "1025");
    row(
        "zoom one and a half", kSecUserScreen, "Zoom Factor", [] { SaveZoomFactor(1.5f); }, "1.50");
    // The zoom is stored as text with exactly two decimals, so precision is lost on saving: 0.333
    // becomes 0.33 and is read back as that.
    row(
        "zoom rounds to two decimals", kSecUserScreen, "Zoom Factor", [] { SaveZoomFactor(0.333f); }, "0.33");
    row(
        "zoom ten", kSecUserScreen, "Zoom Factor", [] { SaveZoomFactor(10.0f); }, "10.00");
    row(
        "last user trimmed", ws, "LastUser", [] { SaveLastUser("  somchai "); }, "somchai");
    // Three spaces trim down to nothing, and an empty name must not be stored at all. The null
    // text tells writerRule to expect no file.
    row(
        "last user empty writes nothing", ws, "LastUser", [] { SaveLastUser("   "); }, QString());
}

void tst_settingskeys::writerRule()
{
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(std::function<void()>, write);
    QFETCH(QString, stored);
    write();
    if (stored.isNull()) {
        // Stricter than looking for the key: init removed the file, so any write at all would have
        // brought it back.
        QVERIFY(!QFile::exists(SettingsFile()));
    } else {
        QCOMPARE(GetSetting(section, key), stored);
    }
}

void tst_settingskeys::savedValueIsReadBackAtOnce()
{
    SaveZoomFactor(1.5f);
    QCOMPARE(GetZoomFactor(), 1.5f);
    // The same key is saved a second time to show that the reader does not go on returning the
    // value it gave before.
    SaveZoomFactor(2.25f);
    QCOMPARE(GetZoomFactor(), 2.25f);

    SaveSearchPeriod(15);
    // QCOMPARE wants both sides to have the same type, hence the cast of the literal.
    QCOMPARE(GetSearchPeriod(), int16_t(15));
    SaveListenPort(4000);
    QCOMPARE(GetListenPort(), int16_t(4000));
    SaveUseCustomColor(false);
    QCOMPARE(GetUseCustomColor(), false);
    SaveLastUser("nurse1");
    QCOMPARE(GetLastUser(), QStringLiteral("nurse1"));
    // Other keys are kept when one is saved.
    QCOMPARE(GetZoomFactor(), 2.25f);

    // Thai text survives the round trip.
    SaveSetting(kSecWorkstation, "Computer Name", QStringLiteral("ห้องตรวจ 1"));
    QCOMPARE(GetSetting(kSecWorkstation, "Computer Name"), QStringLiteral("ห้องตรวจ 1"));
}

// The file is written past the settings layer, with plain spaces in the section name and around
// the equals sign. The host list must come back with its comma but without the space that followed
// it.
void tst_settingskeys::handEditedFileIsRead()
{
    QFile file(SettingsFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[Current Workstation]\n"
               "Remote Hosts=10.0.0.5, his.example.org\n"
               "Auto Log Off = 7 \n"
               "[User Screen]\n"
               "Zoom Factor=0.75\n");
    // The readers open the file by themselves, so the text has to be on disk before they are
    // called.
    file.close();
    QCOMPARE(GetRemoteHosts(), QStringLiteral("10.0.0.5,his.example.org"));
    QCOMPARE(GetAutoLogOff(), int16_t(7));
    QCOMPARE(GetZoomFactor(), 0.75f);
}

void tst_settingskeys::garbageFileGivesDefaults()
{
    QFile file(SettingsFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    QByteArray garbage;
    // 7919 is odd, so the low byte runs through all 256 values before it repeats. The 4096 steps
    // give every byte value 16 times, zero bytes and line breaks included.
    for (int i = 0; i < 4096; ++i)
        garbage.append(char((i * 7919) % 256));
    // Ends with near misses of the real format: a section header without its closing bracket, a
    // key without a value and an equals sign without a key.
    garbage.append("\n[Current Workstation\nAuto Log Off\n=\n\\\\\n[[[");
    file.write(garbage);
    file.close();

    for (const Reader& r : Readers())
        CompareRead(r.read(), DefaultOf(r.name));
    // A garbled file must not block saving: the new value has to be stored and read back.
    SaveAutoLogOff(9);
    QCOMPARE(GetAutoLogOff(), int16_t(9));
}

void tst_settingskeys::unusableFileGivesDefaults_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("settings folder is a file") << "folder is a file";
    QTest::newRow("settings file unreadable") << "unreadable";
    QTest::newRow("settings path is a folder") << "folder";
}

// Each kind makes the settings path unusable in its own way, after which the listed readers must
// all give their defaults.
void tst_settingskeys::unusableFileGivesDefaults()
{
    QFETCH(QString, kind);
    const QString path = SettingsFile();
    if (kind == QLatin1String("folder")) {
        // Puts a folder exactly where the settings file should be, so it cannot be opened as a
        // file.
        QVERIFY(QDir().mkpath(path));
    } else if (kind == QLatin1String("folder is a file")) {
        const QString folder = QFileInfo(path).absolutePath();
        // The folder has to go before a plain file can take its name. With that file in place,
        // nothing can be created beneath it.
        QVERIFY(QDir(folder).removeRecursively());
        QFile blocker(folder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.write("not a folder");
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The content is valid and holds 9, not the default 5. If the file were read in spite of
        // its permissions, the Auto Log Off comparison would show it.
        file.write("[Current%20Workstation]\nAuto%20Log%20Off=9\n");
        file.close();
        // An empty set of permissions takes all access away. Whether that really stops this user
        // is tried out in the next step.
        QVERIFY(file.setPermissions(QFileDevice::Permissions()));
        if (file.open(QIODevice::ReadOnly)) {
            // Has to come before QSKIP, which leaves the function at once, so the line at the end
            // that restores access would not be reached.
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            QSKIP("permissions do not stop this user from reading (running as root)");
        }
    }
    for (const Reader& r : Readers())
        CompareRead(r.read(), DefaultOf(r.name));
    // Saving fails quietly. (The settings layer may keep the value in memory
    // for this run; later rows therefore read only.)
    if (QTest::currentDataTag() == QByteArray("settings path is a folder")) {
        // This row is the last in its table. A value that the settings layer keeps in memory
        // therefore cannot disturb the defaults check of another row.
        SaveAutoLogOff(11);
        SaveZoomFactor(3.0f);
        // The path must still be the folder made above: saving may not replace it with a file.
        QVERIFY(!QFileInfo(path).isFile());
    }
    // Gives the owner access again to the file that the unreadable row had locked.
    QFile(path).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// A core application without a GUI is enough, since the test uses settings and files but no
// widgets, and it can run without a display.
QTEST_GUILESS_MAIN(tst_settingskeys)
#include "tst_settingskeys.moc"
