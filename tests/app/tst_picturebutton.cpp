/*
 * Checks the dialog picture list and a button that can stay pressed. Clicks, keys and pointer
 * events go to real widgets, and QSignalSpy counts the signals that come back. In these tests
 * stateChanged follows a change in either direction and pressedDown only a change to pressed. A
 * handler that wants an ordinary push button has to put the button up again itself.
 */
#include "app/PictureButton.h"

#include <QSignalSpy>
#include <QtTest>

using namespace dv;

class tst_picturebutton : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void dialogPicturesAreNumbered();
    void clickActsOnceAndComesBackUp();
    void handlerThatKeepsItDownSeesBothStates();
    void disabledButtonDoesNothing();
    void highlightFollowsPointer();
};

void tst_picturebutton::dialogPicturesAreNumbered()
{
    const ImageList list = ImageList::DialogPictures();
    QCOMPARE(list.Count(), 4);
    for (int i = 1; i <= 4; ++i)
        QVERIFY2(!list.Picture(i).isNull(), qPrintable(QString::number(i)));
    // Pictures are numbered 1 to 4; the numbers just outside that range give a null picture.
    QVERIFY(list.Picture(0).isNull());
    QVERIFY(list.Picture(5).isNull());
    // Highlighted pictures differ from the plain ones.
    QVERIFY(list.Picture(1).toImage() != list.Picture(2).toImage());
    QVERIFY(list.Picture(3).toImage() != list.Picture(4).toImage());
    QVERIFY(list.Picture(1).toImage() != list.Picture(3).toImage());
}

void tst_picturebutton::clickActsOnceAndComesBackUp()
{
    QWidget form;
    auto* cmdOK = new PictureButton(PictureButton::OkPictures, &form);
    int acted = 0;
    QObject::connect(cmdOK, &PictureButton::pressedDown, &form, [&] {
        // Runs inside the signal, so the button is up again before mouseClick() returns. Without
        // this call it would stay down, as in the next test.
        cmdOK->PutUp();
        ++acted;
    });
    QSignalSpy states(cmdOK, &PictureButton::stateChanged);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    QTest::mouseClick(cmdOK, Qt::LeftButton);
    QCOMPARE(acted, 1);
    QVERIFY(!cmdOK->Value());
    QCOMPARE(states.count(), 2); // pressed, then put back up
    QCOMPARE(states.at(0).at(0).toBool(), true);
    QCOMPARE(states.at(1).at(0).toBool(), false);
    QVERIFY(!cmdOK->IsHighlighted());

    // The keyboard presses it the same way.
    cmdOK->setFocus();
    QTest::keyClick(cmdOK, Qt::Key_Space);
    QCOMPARE(acted, 2);
    QVERIFY(!cmdOK->Value());
}

// With no handler to put it up, the button toggles: the first click presses it and the second
// releases it, giving two state changes but one pressedDown.
void tst_picturebutton::handlerThatKeepsItDownSeesBothStates()
{
    PictureButton year;
    QSignalSpy states(&year, &PictureButton::stateChanged);
    QSignalSpy pressed(&year, &PictureButton::pressedDown);
    year.show();
    QVERIFY(QTest::qWaitForWindowExposed(&year));
    QTest::mouseClick(&year, Qt::LeftButton);
    QVERIFY(year.Value());
    QTest::mouseClick(&year, Qt::LeftButton);
    QVERIFY(!year.Value());
    QCOMPARE(states.count(), 2);
    QCOMPARE(pressed.count(), 1);

    // Setting the state from code is reported like a click.
    year.SetValue(true);
    QCOMPARE(pressed.count(), 2);
    // The button is already down, so this is no change and the count stays at 2.
    year.SetValue(true);
    QCOMPARE(pressed.count(), 2);
}

void tst_picturebutton::disabledButtonDoesNothing()
{
    PictureButton cmdCancel(PictureButton::CancelPictures, nullptr);
    QSignalSpy pressed(&cmdCancel, &PictureButton::pressedDown);
    cmdCancel.setEnabled(false);
    cmdCancel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&cmdCancel));
    QTest::mouseClick(&cmdCancel, Qt::LeftButton);
    QCOMPARE(pressed.count(), 0);
    QVERIFY(!cmdCancel.IsHighlighted());
}

void tst_picturebutton::highlightFollowsPointer()
{
    QWidget form;
    form.resize(300, 100);
    auto* cmdOK = new PictureButton(PictureButton::OkPictures, &form);
    cmdOK->setGeometry(10, 10, 96, 32);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    // Sent by hand, so the result does not depend on where the real pointer is.
    QEnterEvent enter(QPointF(5, 5), QPointF(15, 15), QPointF(15, 15));
    QApplication::sendEvent(cmdOK, &enter);
    QVERIFY(cmdOK->IsHighlighted());
    const QImage highlighted = cmdOK->grab().toImage();

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(cmdOK, &leave);
    QVERIFY(!cmdOK->IsHighlighted());
    // Compares painted images, because the highlight has to be visible and not only reported by
    // the flag.
    QVERIFY(cmdOK->grab().toImage() != highlighted);

    // Pressed shows the plain picture even under the pointer.
    QApplication::sendEvent(cmdOK, &enter);
    cmdOK->SetValue(true);
    QVERIFY(!cmdOK->IsHighlighted());
}

QTEST_MAIN(tst_picturebutton)
#include "tst_picturebutton.moc"
