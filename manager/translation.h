// Qt's own texts in the user's language, and the file choosers dressed the
// same way everywhere in the program.
#pragma once

#include <QLocale>

class QFileDialog;

// Loads Qt's translation of its own texts (message-box buttons, the file
// chooser) for a Chinese `locale` from Qt's translations directory and
// installs it in the application. True when one was installed; other
// locales keep Qt's English.
bool installQtTranslation(const QLocale& locale = QLocale());

// Qt's own chooser (so its texts follow the translation), large enough for
// the detail view's columns, the date column wide enough for a whole date
// and time.
void prepareFileChooser(QFileDialog& chooser);
