// Acquiring pages through SANE, with its "test" device standing in for a
// scanner (enabled through a private SANE configuration folder).

#include "components/Scanner.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace dv;

// Qt Test runs initTestCase first, then the other slots in declaration order. A slot ending in
// _data fills a table, and the test of the same name runs once per row. Each test makes its own
// calls to ListScanners or ScanPage, so the tests share only the environment set up at the start.
class TestImportScanner : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void listsTheTestDevices();
    void scansOnePage_data();
    void scansOnePage();
    void scannerFailingMidPageKeepsNothing_data();
    void scannerFailingMidPageKeepsNothing();
    void stopDuringTheScan();
    void unknownDeviceOrOption_data();
    void unknownDeviceOrOption();

private:
    // Must live as long as the tests do: the folder is deleted together with this object, while
    // SANE_CONFIG_DIR goes on pointing at it.
    QTemporaryDir config_;
};

// The variable has to be set before anything initialises SANE in this process, because the
// backends read their configuration at that point.
void TestImportScanner::initTestCase()
{
    QVERIFY(config_.isValid());
    QFile dll(config_.filePath(QStringLiteral("dll.conf")));
    QVERIFY(dll.open(QIODevice::WriteOnly));
    // dll.conf names the backends to load, one per line. With this single entry, real scanners
    // attached to the machine stay out of the results.
    dll.write("test\n");
    dll.close();
    QFile test(config_.filePath(QStringLiteral("test.conf")));
    QVERIFY(test.open(QIODevice::WriteOnly));
    // Two devices give the names test:0 and test:1, so test:9 in a later row does not exist.
    test.write("number_of_devices 2\n");
    test.close();
    qputenv("SANE_CONFIG_DIR", QFile::encodeName(config_.path()));
}

void TestImportScanner::listsTheTestDevices()
{
    QString message;
    const QVector<ScannerDevice> devices = ListScanners(&message);
    // The size is checked before devices[0] is read; a failed check returns from the test at once.
    QVERIFY2(devices.size() >= 2, qPrintable(message));
    QCOMPARE(devices[0].name, QStringLiteral("test:0"));
    QVERIFY(!devices[0].description.isEmpty());
}

void TestImportScanner::scansOnePage_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("depth");
    QTest::addColumn<bool>("threePass");
    QTest::addColumn<int>("expectedFormat");
    QTest::addColumn<bool>("handScanner");
    QTest::newRow("grey 8 bit") << "Gray" << 8 << false << int(QImage::Format_Grayscale8) << false;
    QTest::newRow("line art") << "Gray" << 1 << false << int(QImage::Format_Mono) << false;
    QTest::newRow("grey 16 bit") << "Gray" << 16 << false << int(QImage::Format_Grayscale8) << false;
    QTest::newRow("colour") << "Color" << 8 << false << int(QImage::Format_RGB888) << false;
    // SANE sends red, green and blue as separate frames in this mode, yet the result must be one
    // RGB888 image, the same as for a single pass.
    QTest::newRow("colour in three passes") << "Color" << 8 << true << int(QImage::Format_RGB888) << false;
    // A hand scanner cannot announce its number of lines, so the page height can only follow from
    // the data that arrives.
    QTest::newRow("hand scanner, height unknown") << "Gray" << 8 << false << int(QImage::Format_Grayscale8) << true;
}

void TestImportScanner::scansOnePage()
{
    QFETCH(QString, mode);
    QFETCH(int, depth);
    QFETCH(bool, threePass);
    QFETCH(int, expectedFormat);
    QFETCH(bool, handScanner);
    ScanOptions options{{QStringLiteral("mode"), mode},
                        {QStringLiteral("depth"), depth},
                        {QStringLiteral("resolution"), 50},
                        {QStringLiteral("test-picture"), QStringLiteral("Solid black")}};
    // Added only for the rows that ask for it, so the other rows leave the device's own setting
    // alone.
    if (threePass)
        options.push_back({QStringLiteral("three-pass"), true});
    if (handScanner)
        options.push_back({QStringLiteral("hand-scanner"), true});
    qint64 lastDone = 0;
    // Returning true lets the scan continue. The last value is kept to show afterwards that
    // progress was reported.
    const ScanOutcome out = ScanPage(QStringLiteral("test:0"), options, [&](qint64 done, qint64) {
        lastDone = done;
        return true;
    });
    QVERIFY2(out.ok, qPrintable(out.message));
    QCOMPARE(int(out.page.format()), expectedFormat);
    // Pixels are mm / 25.4 * dpi: 110 mm gives 216.5, 80 mm gives 157.5 and 100 mm gives 196.9.
    // The tolerance of 2 absorbs rounding.
    if (handScanner) {
        // A fixed 11 cm wide strip of whatever length came.
        QVERIFY(qAbs(out.page.width() - 216) <= 2);
        QVERIFY(out.page.height() > 0);
    } else {
        // 80 x 100 mm at 50 dpi.
        QVERIFY(qAbs(out.page.width() - 157) <= 2);
        QVERIFY(qAbs(out.page.height() - 196) <= 2);
    }
    QVERIFY(lastDone > 0);
    // The page keeps the resolution it was scanned at.
    QCOMPARE(qRound(out.page.dotsPerMeterX() * 0.0254), 50);
    // QImage stores whole dots per metre. 50 dpi is about 1968.5, and 1969 * 0.0254 = 50.01, which
    // rounds back to 50.
    QCOMPARE(qRound(out.page.dotsPerMeterY() * 0.0254), 50);
    // A solid black page reads black, whatever the depth.
    QCOMPARE(qGray(out.page.pixel(out.page.width() / 2, out.page.height() / 2)), 0);
}

void TestImportScanner::scannerFailingMidPageKeepsNothing_data()
{
    QTest::addColumn<QString>("status");
    QTest::newRow("device gone") << "SANE_STATUS_IO_ERROR";
    QTest::newRow("paper jam") << "SANE_STATUS_JAMMED";
    QTest::newRow("cover opened") << "SANE_STATUS_COVER_OPEN";
}

void TestImportScanner::scannerFailingMidPageKeepsNothing()
{
    QFETCH(QString, status);
    // The option makes the test device answer reads with the named status instead of delivering
    // data.
    const ScanOutcome out = ScanPage(QStringLiteral("test:0"), {{QStringLiteral("read-return-value"), status}});
    QVERIFY(!out.ok);
    // A device error must stay distinguishable from a stop by the user, which also leaves ok
    // false.
    QVERIFY(!out.cancelled);
    QVERIFY(out.page.isNull());
    QVERIFY2(out.message.contains(QStringLiteral("not kept")), qPrintable(out.message));
}

void TestImportScanner::stopDuringTheScan()
{
    int calls = 0;
    // At 300 dpi an 80 x 100 mm page in 8-bit grey is about 945 x 1181 bytes, over a million.
    // Reads limited to 1000 bytes therefore leave plenty of room to stop before the end.
    const ScanOutcome out = ScanPage(QStringLiteral("test:0"),
                                     {{QStringLiteral("resolution"), 300},
                                      {QStringLiteral("read-limit"), true},
                                      {QStringLiteral("read-limit-size"), 1000}},
                                     [&](qint64, qint64) { return ++calls < 3; });
    QVERIFY(!out.ok);
    QVERIFY(out.cancelled);
    // The callback returns true, true, then false. Exactly 3 calls means that none followed the
    // refusal.
    QCOMPARE(calls, 3);
    // The device is usable again at once.
    QVERIFY(ScanPage(QStringLiteral("test:0"), {}).ok);
}

void TestImportScanner::unknownDeviceOrOption_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("messagePart");
    QTest::newRow("no such scanner") << "test:9"
                                     << ""
                                     << ""
                                     << "cannot be opened";
    QTest::newRow("no such option") << "test:0"
                                    << "colour-temperature"
                                    << "warm"
                                    << "has no option";
    QTest::newRow("value refused") << "test:0"
                                   << "mode"
                                   << "Infrared"
                                   << "refused";
}

void TestImportScanner::unknownDeviceOrOption()
{
    QFETCH(QString, device);
    QFETCH(QString, option);
    QFETCH(QString, value);
    QFETCH(QString, messagePart);
    ScanOptions options;
    // An empty option name marks the row that tests only the device, so the scan gets no options
    // at all.
    if (!option.isEmpty())
        options.push_back({option, value});
    const ScanOutcome out = ScanPage(device, options);
    QVERIFY(!out.ok);
    QVERIFY2(out.message.contains(messagePart), qPrintable(out.message));
}

QTEST_GUILESS_MAIN(TestImportScanner)
#include "tst_importscanner.moc"
