// The image view on scaled screens: each row runs the check in a process of
// its own started with the screen's scale, since a process has one. At 100%
// zoom a one-pixel line of the page is one device pixel wide on the screen,
// and twips per pixel stay true to the screen's logical size.

#include "viewer/ImageX.h"

#include <QApplication>
#include <QProcess>
#include <QScreen>
#include <QtTest>
#include <cstdio>

using namespace dv;

namespace {

constexpr char kChildScale[] = "DV_HIDPI_CHILD";

// A white page with one black column at x 101 and one black row at y 57.
QImage CrossPage()
{
    QImage page(400, 300, QImage::Format_Mono);
    page.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    page.fill(0);
    for (int y = 0; y < page.height(); ++y)
        page.setPixel(101, y, 1);
    for (int x = 0; x < page.width(); ++x)
        page.setPixel(x, 57, 1);
    return page;
}

// Dark pixels along a row or a column of `shot`.
int DarkAlong(const QImage& shot, bool row, int at)
{
    int dark = 0;
    const int n = row ? shot.width() : shot.height();
    for (int i = 0; i < n; ++i)
        if (qGray(row ? shot.pixel(i, at) : shot.pixel(at, i)) < 128)
            ++dark;
    return dark;
}

// Runs in the child: returns an empty text when the view draws at device
// pixels, else what it saw.
QString CheckView(double expectedRatio)
{
    ImageX view;
    view.SetBackColor(Qt::white);
    view.resize(320, 240);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view))
        return QStringLiteral("not shown");
    const double dpr = view.viewport()->devicePixelRatioF();
    if (!qFuzzyCompare(dpr, expectedRatio))
        return QStringLiteral("device pixel ratio %1").arg(dpr);
    view.SetImage(CrossPage());
    view.SetZoomFactor(1.0f);
    const QImage shot = view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QSize device(qRound(view.viewport()->width() * dpr), qRound(view.viewport()->height() * dpr));
    if (shot.size() != device)
        return QStringLiteral("picture %1 x %2 for %3 x %4 device pixels")
            .arg(shot.width())
            .arg(shot.height())
            .arg(device.width())
            .arg(device.height());
    // Where the page's corner is: centred while smaller than the view.
    const int ox = std::max(0, (device.width() - 400) / 2);
    const int oy = std::max(0, (device.height() - 300) / 2) - view.ScrollY();
    const int columnWidth = DarkAlong(shot, true, oy + 20);
    const int rowHeight = DarkAlong(shot, false, ox + 30);
    if (columnWidth != 1 || rowHeight != 1)
        return QStringLiteral("line %1 wide, %2 high").arg(columnWidth).arg(rowHeight);
    if (qGray(shot.pixel(ox + 101, oy + 20)) >= 128)
        return QStringLiteral("the line is not at its pixel");
    // The page's width in twips at factor 1 is its device size on the screen.
    const double logicalTwips = 1440.0 / view.logicalDpiX();
    if (!qFuzzyCompare(view.TwipsPerPixelX() * dpr, logicalTwips))
        return QStringLiteral("%1 twips per pixel").arg(view.TwipsPerPixelX());
    return {};
}

} // namespace

class TestImageHiDpi : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void onePixelLineIsOneDevicePixel_data()
    {
        QTest::addColumn<QString>("scale");
        QTest::newRow("200%") << QStringLiteral("2");
        QTest::newRow("150%") << QStringLiteral("1.5");
        QTest::newRow("100%") << QStringLiteral("1");
    }
    void onePixelLineIsOneDevicePixel()
    {
        QFETCH(QString, scale);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_SCALE_FACTOR"), scale);
        env.insert(QString::fromLatin1(kChildScale), scale);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(60000));
        const QString said = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
        QVERIFY2(child.exitCode() == 0, qPrintable(said + QString::fromUtf8(child.readAllStandardError())));
    }
};

int main(int argc, char** argv)
{
    const QByteArray childScale = qgetenv(kChildScale);
    if (!childScale.isEmpty()) {
        QApplication app(argc, argv);
        const QString problem = CheckView(childScale.toDouble());
        std::printf("%s\n", qPrintable(problem));
        return problem.isEmpty() ? 0 : 1;
    }
    QApplication app(argc, argv);
    TestImageHiDpi test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_imagehidpi.moc"
