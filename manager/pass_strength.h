// The PIN rule: a regular expression kept in the rule file config/pv, built
// at start-up from the customer's complexity switches.
#pragma once

#include <QByteArray>
#include <QDate>
#include <QString>

class Pass_strength {
 public:
  Pass_strength();
  static QString defaultRule();

  bool set_rules(const QString& rule);
  bool load_rules();
  bool write_rules();
  // True when the whole PIN matches the rule.
  bool pass_strength_validator(const QString& pin);

  // Records today as the PIN's change date in the file "pass_change_date" of
  // the cached application (created when missing); the user PIN is verified
  // first. Failures are shown and give false.
  bool set_ChangePin_Time(const QString& pin, const QString& dev, const QString& app);
  // The age of the PIN against `days`, through handles of its own:
  // 1 younger than the limit, 0 the limit reached or passed, 2 no date file,
  // 3 any other failure.
  int compare_date_for_changepin(int days, const QString& dev, const QString& app);
  const QString& rules() const { return m_rules; }
  const QString& rules_path() const { return m_rules_path; }

 private:
  bool writeFile(const char* op);
  QString m_rules;
  QString m_rules_path;
};

// The name, size and content of the PIN-change date file on the token.
extern const char* const kPassChangeDateFile;  // "pass_change_date"
constexpr int kPassChangeDateSize = 19;
QByteArray passChangeDateContent(const QDate& day);

// The complexity rule for the switches: `length` is MinPasswordLength as read
// (clamped to 4..16), the four class switches are 1 for "must contain" and
// anything else for "must not contain". Empty when all four are 0.
QString buildPasswordRule(int length, int upper, int lower, int digits, int special);

// Builds the rule from customer.ini and stores it (PasswordComplexityEnabled 1).
void load_pass_model();

// MaxNumberRetries decoding: the characters at index 2 and 10 read as a
// decimal number; 15 gives 15, anything else 14.
int decodeMaxRetries(const QString& value);
