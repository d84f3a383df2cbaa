/*
 * Builds the modal test dialog: a fixed 260 by 250 window with an instruction line, a finger
 * animation and a cancel button. It holds no test logic of its own; its owner runs the worker,
 * closes the dialog with accept when the test ends, and cancel rejects it.
 */
#include "fingertest.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMovie>
#include <QPushButton>
#include <QVBoxLayout>

#include "common.h"

FingerTest::FingerTest(const QString& title, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FingerTest"));
  setWindowTitle(title);
  setWindowIcon(customerWindowIcon());
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  setModal(true);
  setFixedSize(260, 250);
  QVBoxLayout* v = new QVBoxLayout(this);
  // The instruction is chosen by whether the title contains the vein wording, so callers pick the
  // variant only through the title.
  const bool vein = title.contains(QStringLiteral("指静脉"));
  instruction_ = new QLabel(vein ? QStringLiteral("请将要测试的手指放在指静脉采集器上")
                                 : QStringLiteral("请将要测试的手指放在指纹采集器上"),
                            this);
  instruction_->setObjectName(QStringLiteral("label_instruction"));
  instruction_->setAlignment(Qt::AlignCenter);
  instruction_->setWordWrap(true);
  v->addWidget(instruction_);
  image_ = new QLabel(this);
  image_->setObjectName(QStringLiteral("label_image"));
  image_->setAlignment(Qt::AlignCenter);
  movie_ = new QMovie(QStringLiteral(":/Token_/Finger/fingermove.gif"), QByteArray(), this);
  image_->setMovie(movie_);
  v->addWidget(image_, 1);
  QHBoxLayout* h = new QHBoxLayout;
  h->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("取消"), this);
  cancel_->setObjectName(QStringLiteral("pushButton_cancel"));
  // Not auto-default, so pressing Enter does not cancel a running test.
  cancel_->setAutoDefault(false);
  h->addWidget(cancel_);
  v->addLayout(h);
  // Cancel ends the test like closing the window: the owner stops the worker.
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  movie_->start();
}
