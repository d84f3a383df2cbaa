#include "fingertest.h"

#include <QLabel>
#include <QMovie>
#include <QVBoxLayout>

#include "common.h"

FingerTest::FingerTest(const QString& title, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FingerTest"));
  setWindowTitle(title);
  setWindowIcon(customerWindowIcon());
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  setModal(true);
  setFixedSize(240, 200);
  QVBoxLayout* v = new QVBoxLayout(this);
  image_ = new QLabel(this);
  image_->setObjectName(QStringLiteral("label_image"));
  image_->setAlignment(Qt::AlignCenter);
  movie_ = new QMovie(QStringLiteral(":/Token_/Finger/fingermove.gif"), QByteArray(), this);
  image_->setMovie(movie_);
  v->addWidget(image_);
  movie_->start();
}
