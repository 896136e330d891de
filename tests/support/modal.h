#pragma once

// Driving modal dialogs in widget tests: the action runs on the next modal
// widget of the wanted type once it is open, from inside its own event loop.

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <functional>

namespace PalaverTest {

/// Calls action on the next modal W within timeoutMs; polls the event loop.
template<typename W> void OnNextModal(std::function<void(W *)> action, int timeoutMs = 5000)
{
    auto *timer = new QTimer(qApp);
    auto waited = std::make_shared<int>(0);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, qApp, [timer, waited, action, timeoutMs] {
        *waited += 10;
        if (auto *modal = qobject_cast<W *>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            action(modal);
        } else if (*waited > timeoutMs) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start();
}

/// Closes the next message box and hands its text to seen (if given).
inline void CloseNextMessageBox(QString *seen = nullptr, int timeoutMs = 5000)
{
    OnNextModal<QMessageBox>(
        [seen](QMessageBox *box) {
            if (seen)
                *seen = box->text();
            box->accept();
        },
        timeoutMs);
}

} // namespace PalaverTest
