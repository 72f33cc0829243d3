/*
 * A status bar label that restarts one single-shot timer at each post and clears itself when the
 * timer fires.
 */
#include "status_notice.h"

#include <QStatusBar>

namespace kelp6 {

StatusNotice::StatusNotice(QStatusBar* bar) {
    setTextFormat(Qt::PlainText);
    setAccessibleDescription(QStringLiteral("Status"));
    bar->setSizeGripEnabled(false);
    bar->addWidget(this, 1);
    expiry_.setSingleShot(true);
    expiry_.setInterval(std::chrono::seconds(8));
    QObject::connect(&expiry_, &QTimer::timeout, this, &QLabel::clear);
}

void StatusNotice::post(const QString& text) {
    setText(text);
    // Restarts a running countdown, so an earlier post cannot cut this one short.
    expiry_.start();
}

} // namespace kelp6
