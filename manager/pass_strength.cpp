/*
 * Keeps the PIN rule as one QDataStream string in config/pv under the installation root and checks
 * PINs against it. load_pass_model turns the customer's complexity switches into a rule through
 * buildPasswordRule and stores it. An empty or unreadable rule always falls back to defaultRule,
 * which asks for eight or more characters with all four character classes.
 */
#include "pass_strength.h"

#include <QDataStream>
#include <QDebug>
#include <QFile>
#include <QRegularExpression>

#include "settings.h"

Pass_strength::Pass_strength() : m_rules_path(g_curRootPath + "/config/pv") {
  qDebug() << "m_rules_path:" << m_rules_path;
}

QString Pass_strength::defaultRule() {
  return QStringLiteral("^(?=.{8,})(?=.*[A-Z])(?=.*[a-z])(?=.*[0-9])(?=.*[^A-Za-z0-9]).*$");
}

bool Pass_strength::writeFile(const char* op) {
  // The file is opened without truncation, but the stream writes the string with its length in
  // front, so load_rules reads only the new rule even when an older, longer one lay behind it.
  if (m_rules.isEmpty()) m_rules = defaultRule();
  QFile f(m_rules_path);
  if (!f.open(QIODevice::ReadWrite)) {
    qDebug() << "(" << op << ") open [" << m_rules_path << "] failed!";
    return false;
  }
  QDataStream out(&f);
  out.setVersion(QDataStream::Qt_4_1);  // stream version 7
  out << m_rules;
  return out.status() == QDataStream::Ok;
}

bool Pass_strength::set_rules(const QString& rule) {
  m_rules = rule;
  const bool ok = writeFile("set_rules");
  qDebug() << "(set_rules) m_rules:" << m_rules;
  return ok;
}

bool Pass_strength::write_rules() {
  const bool ok = writeFile("write_rules");
  qDebug() << "(write_rules) m_rules:" << m_rules;
  return ok;
}

bool Pass_strength::load_rules() {
  QFile f(m_rules_path);
  // ReadWrite creates a missing file; an empty file then yields the default rule, so false comes
  // only from a failed open.
  if (!f.open(QIODevice::ReadWrite)) {
    qDebug() << "(load_rules) open [" << m_rules_path << "] failed!";
    return false;
  }
  QDataStream in(&f);
  in.setVersion(QDataStream::Qt_4_1);
  QString rule;
  in >> rule;
  m_rules = (in.status() == QDataStream::Ok && !rule.isEmpty()) ? rule : defaultRule();
  qDebug() << "(load_rules) m_rules:" << m_rules;
  return true;
}

bool Pass_strength::pass_strength_validator(const QString& pin) {
  const QString rule = m_rules.isEmpty() ? defaultRule() : m_rules;
  // The whole PIN must be acceptable, not a beginning of an acceptable one.
  const QRegularExpression re(QRegularExpression::anchoredPattern(rule));
  // A rule that does not compile rejects every PIN.
  const bool ok = re.isValid() && re.match(pin).hasMatch();
  qDebug() << (ok ? "pass_strength_validator true" : "pass_strength_validator false");
  return ok;
}

QString buildPasswordRule(int length, int upper, int lower, int digits, int special) {
  if (upper == 0 && lower == 0 && digits == 0 && special == 0) return QString();
  // For example, a length of 2 becomes 4 and 20 becomes 16.
  if (length <= 3) length = 4;
  if (length > 16) length = 16;
  QString r = QStringLiteral("^(?=.{%1,})").arg(length);
  struct cls {
    int sw;
    const char* set;
  } classes[] = {{upper, "[A-Z]"}, {lower, "[a-z]"}, {digits, "[0-9]"}, {special, "[^A-Za-z0-9]"}};
  for (const cls& c : classes) {
    // A switch of 1 adds a lookahead that needs the class and any other value one that forbids it.
    // For example, (8,1,1,0,1) gives
    // ^(?=.{8,})(?=.*[A-Z])(?=.*[a-z])(?!.*[0-9])(?=.*[^A-Za-z0-9]).*$.
    r += (c.sw == 1 ? QStringLiteral("(?=.*") : QStringLiteral("(?!.*")) + QLatin1String(c.set) + ")";
  }
  return r + QStringLiteral(".*$");
}

void load_pass_model() {
  qDebug() << "load_pass_model";
  if (customerNumber(QStringLiteral("PasswordComplexityEnabled")) != 1) return;
  const QString rule = buildPasswordRule(customerNumber(QStringLiteral("MinPasswordLength")),
                                         customerNumber(QStringLiteral("ContainsUppercaseCharacter")),
                                         customerNumber(QStringLiteral("ContainsLowercaseCharacter")),
                                         customerNumber(QStringLiteral("ContainsNumbers")),
                                         customerNumber(QStringLiteral("ContainsSpecialCharacters")));
  // All four switches at 0 leave the stored rule as it was.
  if (rule.isEmpty()) return;
  Pass_strength ps;
  ps.set_rules(rule);
}

int decodeMaxRetries(const QString& value) {
  QString pair;
  // For example, "ab1cdefghi5" gives the pair "15" and so 15; a value of ten characters or fewer
  // gives at most one digit and so 14.
  if (value.size() > 2) pair += value.at(2);
  if (value.size() > 10) pair += value.at(10);
  bool ok = false;
  const int n = pair.toInt(&ok, 10);
  return (ok && n == 15) ? 15 : 14;
}
