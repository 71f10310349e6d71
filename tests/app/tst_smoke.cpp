/*
 * Passes as soon as a Qt Test program builds and runs.
 */
#include <QtTest>

class tst_smoke : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void builds() { QVERIFY(true); }
};

QTEST_MAIN(tst_smoke)
#include "tst_smoke.moc"
