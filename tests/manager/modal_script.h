// Drives the modal dialogs the file page opens: message boxes are recorded
// and answered (like box_answerer), every other modal dialog is handed once
// to the test's script, which fills it in and closes it.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <functional>

namespace mgrtest {

class modal_script : public QObject {
 public:
  struct seen {
    QString title;
    QString text;
  };
  explicit modal_script(std::function<void(QWidget*)> script = {},
                        QMessageBox::StandardButton answer = QMessageBox::Ok)
      : script(std::move(script)), answer(answer) {
    connect(&timer_, &QTimer::timeout, this, &modal_script::poll);
    timer_.start(10);
  }

  // Texts of the message boxes seen, in order.
  QStringList texts() const {
    QStringList out;
    for (const seen& s : boxes) out << s.text;
    return out;
  }

  std::function<void(QWidget*)> script;
  QMessageBox::StandardButton answer;
  QList<seen> boxes;
  QStringList dialogTitles;  // of the other dialogs, in order

 private:
  void poll() {
    QWidget* w = QApplication::activeModalWidget();
    if (!w) return;
    if (auto* box = qobject_cast<QMessageBox*>(w)) {
      boxes << seen{box->windowTitle(), box->text()};
      QAbstractButton* b = box->button(answer);
      if (!b && !box->buttons().isEmpty()) b = box->buttons().first();
      if (b) b->click();
      return;
    }
    if (handled_.contains(w)) return;
    handled_ << w;
    dialogTitles << w->windowTitle();
    // The script runs outside this timer's slot: it may open boxes itself.
    QPointer<QWidget> p(w);
    QTimer::singleShot(0, this, [this, p] {
      if (!p) return;
      if (script) script(p);
    });
  }
  QTimer timer_;
  QList<QPointer<QWidget>> handled_;
};

// Answers a password prompt with `pin`, or cancels it when `pin` is empty.
inline void answerPrompt(QWidget* w, const QString& pin) {
  auto* d = qobject_cast<QInputDialog*>(w);
  if (!d) return;
  if (pin.isEmpty()) {
    d->reject();
    return;
  }
  d->setTextValue(pin);
  d->accept();
}

}  // namespace mgrtest
