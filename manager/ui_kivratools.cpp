/*
 * Builds the main window's widget tree in code: a scaled banner on top, then a grid with the
 * device tree and refresh button on the left and a stack of nineteen pages on the right. Small
 * helpers create each widget and give it an object name in the same expression. Pages are appended
 * in a fixed order, and that order is each page's index in the stack. Most form pages follow one
 * pattern: formPage builds the title and form, then buttonRow puts the buttons at the bottom
 * right. Every widget and layout ends up owned through Qt's parent chain under the given widget.
 */
#include "ui_kivratools.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

namespace {

// Parents the page to the stack and appends it, so its index is the number of pages added before
// it; the fourth call yields index 3. Moving a block below changes the index of every later page.
QWidget* newPage(QStackedWidget* stack, const char* name) {
  QWidget* p = new QWidget(stack);
  p->setObjectName(QLatin1String(name));
  stack->addWidget(p);
  return p;
}

// Sets the object name and returns the same pointer, so creating, naming and storing in a member
// happen in one expression; W is deduced from the argument, so the member keeps its exact widget
// type.
template <typename W>
W* named(W* w, const char* name) {
  w->setObjectName(QLatin1String(name));
  return w;
}

// PIN fields mask their text and hold at most 16 characters; QLineEdit also truncates text later
// given through setText to that length.
QLineEdit* pinEdit(QWidget* parent, const char* name) {
  QLineEdit* e = named(new QLineEdit(parent), name);
  e->setEchoMode(QLineEdit::Password);
  e->setMaxLength(16);
  return e;
}

// Every page title gets the same object name, so one style rule can match them all, but the name
// does not tell pages apart. The bold font is a copy of the label's current font, so family and
// size are kept.
QLabel* title(QWidget* parent, const QString& text) {
  QLabel* l = new QLabel(text, parent);
  l->setObjectName(QStringLiteral("pageTitle"));
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  return l;
}

// Word wrap lets long text break within the page's width instead of widening it, and top-left
// alignment keeps it from being centred vertically on a tall page.
QLabel* textBlock(QWidget* parent, const QString& text) {
  QLabel* l = new QLabel(text, parent);
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return l;
}

// A form page: a title, the rows, and one button row at the bottom right.
QFormLayout* formPage(QWidget* page, const QString& heading, QVBoxLayout** outer) {
  // The box layout is installed on the page; the form is created without a parent and becomes
  // owned by the box when added. The box goes back through outer so buttonRow can append to it, so
  // outer must point to valid storage.
  QVBoxLayout* v = new QVBoxLayout(page);
  v->addWidget(title(page, heading));
  QFormLayout* f = new QFormLayout;
  f->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  v->addLayout(f);
  *outer = v;
  return f;
}

// The stretch added to v before the row pushes the buttons to the bottom, and the stretch at the
// row's start pushes them right; the buttons keep the list's order. A second call on the same box
// would add another stretch and split the free height.
void buttonRow(QVBoxLayout* v, std::initializer_list<QPushButton*> buttons) {
  QHBoxLayout* h = new QHBoxLayout;
  h->addStretch(1);
  for (QPushButton* b : buttons) h->addWidget(b);
  v->addStretch(1);
  v->addLayout(h);
}

}  // namespace

void Ui_KivraTools::setupUi(QWidget* w) {
  w->setObjectName(QStringLiteral("KivraTools"));
  // Resizable: the banner spans the width, the tree and the pages take the
  // rest; below the minimum the pages would clip their forms.
  w->setMinimumSize(kMainMinWidth, kMainMinHeight);
  // The window opens larger than its minimum, so it starts with spare room for the pages.
  w->resize(kMainWidth, kMainHeight);
  QVBoxLayout* outer = new QVBoxLayout(w);
  // No top margin, so the banner meets the window's top edge; 1 pixel at the sides and 6 at the
  // bottom.
  outer->setContentsMargins(1, 0, 1, 6);
  outer->setSpacing(6);

  label = named(new QLabel(w), "label");
  // A fixed 80-pixel height and a minimum width of 1, with scaled contents, let the banner image
  // stretch or shrink to any window width without its pixel size setting the window's minimum.
  label->setFixedHeight(80);
  label->setMinimumWidth(1);
  label->setScaledContents(true);
  outer->addWidget(label);

  QGridLayout* body = new QGridLayout;
  body->setContentsMargins(5, 0, 5, 0);
  body->setHorizontalSpacing(6);
  body->setVerticalSpacing(6);
  // Stretch factor 1 gives the grid all the height left after the fixed-height banner.
  outer->addLayout(body, 1);

  treeWidget = named(new QTreeWidget(w), "treeWidget");
  // 214 pixels holds the 200-pixel column plus the frame. With the stack's 468, the grid's 6
  // spacing, its 5+5 margins and the outer 1+1 margins, the total is 700, the window's minimum
  // width.
  treeWidget->setMinimumWidth(214);
  treeWidget->setColumnCount(1);
  treeWidget->setColumnWidth(0, 200);
  treeWidget->header()->setVisible(true);
  // The only column stretches to the tree's width, so the 200 set above is exceeded whenever the
  // tree is wider.
  treeWidget->header()->setStretchLastSection(true);

  stackedWidget = named(new QStackedWidget(w), "stackedWidget");
  stackedWidget->setMinimumWidth(468);

  pushButton_Refresh = named(new QPushButton(QStringLiteral("刷新"), w), "pushButton_Refresh");
  // Fixed at 90 by 28, so the button neither grows with the window nor raises the left column's
  // minimum.
  pushButton_Refresh->setFixedSize(90, 28);

  body->addWidget(treeWidget, 0, 0);
  body->addWidget(pushButton_Refresh, 1, 0, Qt::AlignLeft);
  // The stack spans both rows, so its top lines up with the tree and its bottom with the refresh
  // button.
  body->addWidget(stackedWidget, 0, 1, 2, 1);
  // Extra width splits 1 to 3: with 400 pixels beyond the minimum, the tree column gains 100 and
  // the stack 300.
  body->setColumnStretch(0, 1);
  body->setColumnStretch(1, 3);
  // Only row 0 stretches, so the refresh button's row stays at the button's height and the tree
  // takes the rest.
  body->setRowStretch(0, 1);

  // Shared by the form pages: each formPage call overwrites both, so each value is used only
  // between its own formPage and buttonRow.
  QVBoxLayout* v = nullptr;
  QFormLayout* f = nullptr;

  // [0] device information
  page_DevInfo = newPage(stackedWidget, "page_DevInfo");
  {
    // Zero margins let the device table fill the whole page.
    QVBoxLayout* l = new QVBoxLayout(page_DevInfo);
    l->setContentsMargins(0, 0, 0, 0);
    ShowTokenDevInfo = named(new QTableWidget(page_DevInfo), "ShowTokenDevInfo");
    l->addWidget(ShowTokenDevInfo);
  }

  // [1] label setting
  page_KeyName = newPage(stackedWidget, "page_KeyName");
  f = formPage(page_KeyName, QStringLiteral("名称设置"), &v);
  lineedit_KeyName_KeyName = named(new QLineEdit(page_KeyName), "lineedit_KeyName_KeyName");
  lineedit_KeyName_KeyName->setToolTip(QStringLiteral("最大24字节"));
  // An addRow with a single widget spans both form columns, so the caption and the field each get
  // a full-width row.
  f->addRow(new QLabel(QStringLiteral("设置USBKEY名称："), page_KeyName));
  f->addRow(lineedit_KeyName_KeyName);
  pushButton_KeyName_Set = named(new QPushButton(QStringLiteral("设置"), page_KeyName), "pushButton_KeyName_Set");
  buttonRow(v, {pushButton_KeyName_Set});

  // [2] user PIN change
  page_changUerPin = newPage(stackedWidget, "page_changUerPin");
  f = formPage(page_changUerPin, QStringLiteral("修改用户口令"), &v);
  lineEdit_OldUPin = pinEdit(page_changUerPin, "lineEdit_OldUPin");
  lineEdit_NewUPin = pinEdit(page_changUerPin, "lineEdit_NewUPin");
  lineEdit_Confirm_NewUPin = pinEdit(page_changUerPin, "lineEdit_Confirm_NewUPin");
  f->addRow(QStringLiteral("旧口令:"), lineEdit_OldUPin);
  f->addRow(QStringLiteral("新口令:"), lineEdit_NewUPin);
  f->addRow(QStringLiteral("确认口令:"), lineEdit_Confirm_NewUPin);
  pushButton_SetUPin = named(new QPushButton(QStringLiteral("设置"), page_changUerPin), "pushButton_SetUPin");
  buttonRow(v, {pushButton_SetUPin});

  // [3] user login
  page_Logon = newPage(stackedWidget, "page_Logon");
  f = formPage(page_Logon, QStringLiteral("用户登录"), &v);
  // Created without text; the page shows no device name until it is set.
  label_TokenName = named(new QLabel(page_Logon), "label_TokenName");
  lineEdit_UserPin = pinEdit(page_Logon, "lineEdit_UserPin");
  f->addRow(QStringLiteral("设备："), label_TokenName);
  f->addRow(QStringLiteral("口令:"), lineEdit_UserPin);
  pushButton_Logon_finger = named(new QPushButton(QStringLiteral("指纹登录"), page_Logon), "pushButton_Logon_finger");
  pushButton_Logon = named(new QPushButton(QStringLiteral("登录"), page_Logon), "pushButton_Logon");
  buttonRow(v, {pushButton_Logon_finger, pushButton_Logon});

  // [4] remote unblock
  page_RemoteUnlock = newPage(stackedWidget, "page_RemoteUnlock");
  f = formPage(page_RemoteUnlock, QStringLiteral("远程解锁"), &v);
  label_challenge = named(new QLabel(QStringLiteral("挑战码:"), page_RemoteUnlock), "label_challenge");
  lineEdit_ChalengeCode = named(new QLineEdit(page_RemoteUnlock), "lineEdit_ChalengeCode");
  // Read-only, so the user cannot type a challenge; it can only be filled in by code.
  lineEdit_ChalengeCode->setReadOnly(true);
  label_respond = named(new QLabel(QStringLiteral("应答码:"), page_RemoteUnlock), "label_respond");
  lineEdit_ResponseCode = named(new QLineEdit(page_RemoteUnlock), "lineEdit_ResponseCode");
  {
    QHBoxLayout* h = new QHBoxLayout;
    h->addWidget(lineEdit_ChalengeCode);
    pushButton_GenerateChallengeCode =
        named(new QPushButton(QStringLiteral("生成"), page_RemoteUnlock), "pushButton_GenerateChallengeCode");
    h->addWidget(pushButton_GenerateChallengeCode);
    // An inner box layout lets the field and the generate button share the challenge row. Unlike
    // most row captions, the two caption labels are kept as members.
    f->addRow(label_challenge, h);
  }
  f->addRow(label_respond, lineEdit_ResponseCode);
  pushButton_respondpin = named(new QPushButton(QStringLiteral("生成应答码"), page_RemoteUnlock), "pushButton_respondpin");
  pushButton_Unlock = named(new QPushButton(QStringLiteral("解锁"), page_RemoteUnlock), "pushButton_Unlock");
  buttonRow(v, {pushButton_respondpin, pushButton_Unlock});

  // [5] initialisation: three tabs and the button below them
  page_init = newPage(stackedWidget, "page_init");
  {
    QVBoxLayout* l = new QVBoxLayout(page_init);
    l->addWidget(title(page_init, QStringLiteral("初始化")));
    tabWidget_page_init = named(new QTabWidget(page_init), "tabWidget_page_init");
    l->addWidget(tabWidget_page_init);
    // Each call appends one tab, so tab indices follow call order: 0 basic information, 1 SO PIN,
    // 2 user password. The form is installed on the tab page, and widgets created with page_init
    // as parent are reparented to the tab when added to its form.
    auto tab = [&](const QString& caption) {
      QWidget* t = new QWidget(tabWidget_page_init);
      tabWidget_page_init->addTab(t, caption);
      QFormLayout* form = new QFormLayout(t);
      form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
      return form;
    };
    // Spin box, then range label, then a stretch, so both keep their natural width at the row's
    // left.
    auto retryRow = [](QSpinBox* box, QLabel* range) {
      QHBoxLayout* h = new QHBoxLayout;
      h->addWidget(box);
      h->addWidget(range);
      h->addStretch(1);
      return h;
    };

    QFormLayout* basic = tab(QStringLiteral("基本信息"));
    // Both fields start with default names, and their tooltips state the byte limits.
    lineEdit_page_init_appname = named(new QLineEdit(QStringLiteral("RX7100RSA"), page_init), "lineEdit_page_init_appname");
    lineEdit_page_init_appname->setToolTip(QStringLiteral("最大31字节"));
    lineEdit_page_init_name = named(new QLineEdit(QStringLiteral("RX7100"), page_init), "lineEdit_page_init_name");
    lineEdit_page_init_name->setToolTip(QStringLiteral("最大24字节"));
    basic->addRow(QStringLiteral("应用名称:"), lineEdit_page_init_appname);
    basic->addRow(QStringLiteral("Key名称:"), lineEdit_page_init_name);

    QFormLayout* so = tab(QStringLiteral("SO PIN"));
    // This PIN field and the user PIN field below start filled in; as PIN fields they are masked,
    // so the values are not shown.
    lineEdit_page_init_pin = pinEdit(page_init, "lineEdit_page_init_pin");
    lineEdit_page_init_pin->setText(QStringLiteral("qorvx"));
    lineEdit_page_init_pin->setToolTip(QStringLiteral("最大密码长度16位"));
    spinBox_page_init_maxcountpin = named(new QSpinBox(page_init), "spinBox_page_init_maxcountpin");
    spinBox_page_init_maxcountpin->setToolTip(QStringLiteral("管理员指纹与SO PIN最大重试次数相同"));
    label_15 = named(new QLabel(QStringLiteral("(1--14)"), page_init), "label_15");
    so->addRow(QStringLiteral("SO PIN:"), lineEdit_page_init_pin);
    so->addRow(QStringLiteral("最大重试次数:"), retryRow(spinBox_page_init_maxcountpin, label_15));

    QFormLayout* user = tab(QStringLiteral("用户密码"));
    lineEdit_page_init_userpin = pinEdit(page_init, "lineEdit_page_init_userpin");
    lineEdit_page_init_userpin->setText(QStringLiteral("60917253"));
    lineEdit_page_init_userpin->setToolTip(QStringLiteral("最大密码长度16位"));
    spinBox_page_init_maxcount = named(new QSpinBox(page_init), "spinBox_page_init_maxcount");
    spinBox_page_init_maxcount->setToolTip(QStringLiteral("用户指纹与用户密码最大重试次数相同"));
    label_18 = named(new QLabel(QStringLiteral("(1--14)"), page_init), "label_18");
    user->addRow(QStringLiteral("用户密码:"), lineEdit_page_init_userpin);
    user->addRow(QStringLiteral("最大重试次数:"), retryRow(spinBox_page_init_maxcount, label_18));

    pushButton_init = named(new QPushButton(QStringLiteral("初始化"), page_init), "pushButton_init");
    // Passing the page's outer box puts the initialise button below the tab widget rather than
    // inside one tab.
    buttonRow(l, {pushButton_init});
  }

  // [6] administrator PIN change
  page_modsopin = newPage(stackedWidget, "page_modsopin");
  f = formPage(page_modsopin, QStringLiteral("修改管理密码"), &v);
  lineEdit_page_modsopin_oldpin = pinEdit(page_modsopin, "lineEdit_page_modsopin_oldpin");
  lineEdit_page_modsopin_newpin = pinEdit(page_modsopin, "lineEdit_page_modsopin_newpin");
  lineEdit_page_modsopin_renewpin = pinEdit(page_modsopin, "lineEdit_page_modsopin_renewpin");
  f->addRow(QStringLiteral("原SO PIN:"), lineEdit_page_modsopin_oldpin);
  f->addRow(QStringLiteral("新SO PIN:"), lineEdit_page_modsopin_newpin);
  f->addRow(QStringLiteral("确认SO PIN:"), lineEdit_page_modsopin_renewpin);
  pushButton_page_modsopin_set = named(new QPushButton(QStringLiteral("修改"), page_modsopin), "pushButton_page_modsopin_set");
  buttonRow(v, {pushButton_page_modsopin_set});

  // [7] user PIN unblock
  page_unlock = newPage(stackedWidget, "page_unlock");
  f = formPage(page_unlock, QStringLiteral("解锁用户密码"), &v);
  lineEdit_page_unlock_pin = pinEdit(page_unlock, "lineEdit_page_unlock_pin");
  lineEdit_page_unlock_newpass = pinEdit(page_unlock, "lineEdit_page_unlock_newpass");
  lineEdit_page_unlock_renewpass = pinEdit(page_unlock, "lineEdit_page_unlock_renewpass");
  f->addRow(QStringLiteral("SO PIN:"), lineEdit_page_unlock_pin);
  f->addRow(QStringLiteral("新用户密码:"), lineEdit_page_unlock_newpass);
  f->addRow(QStringLiteral("确认新用户密码:"), lineEdit_page_unlock_renewpass);
  pushButton_page_unlock_unlock = named(new QPushButton(QStringLiteral("解锁"), page_unlock), "pushButton_page_unlock_unlock");
  buttonRow(v, {pushButton_page_unlock_unlock});

  // [8] administrator login
  page_finger_login = newPage(stackedWidget, "page_finger_login");
  f = formPage(page_finger_login, QStringLiteral("管理员登录"), &v);
  label_page_finger_login_name = named(new QLabel(page_finger_login), "label_page_finger_login_name");
  lineEdit_page_finger_login_userpin = pinEdit(page_finger_login, "lineEdit_page_finger_login_userpin");
  f->addRow(QStringLiteral("设备："), label_page_finger_login_name);
  f->addRow(QStringLiteral("SO PIN:"), lineEdit_page_finger_login_userpin);
  pushButton__page_finger_login_admlogin_finger = named(new QPushButton(QStringLiteral("指纹登录"), page_finger_login),
                                                        "pushButton__page_finger_login_admlogin_finger");
  pushButton__page_finger_login_cancel =
      named(new QPushButton(QStringLiteral("退出"), page_finger_login), "pushButton__page_finger_login_cancel");
  pushButton__page_finger_login_admlogin =
      named(new QPushButton(QStringLiteral("管理员登录"), page_finger_login), "pushButton__page_finger_login_admlogin");
  buttonRow(v, {pushButton__page_finger_login_admlogin_finger, pushButton__page_finger_login_admlogin,
                pushButton__page_finger_login_cancel});

  // [9] user fingers, [10] administrator fingers: the ten finger positions
  // of both hands (left little finger to right little finger), then the
  // test, unblock and delete-all buttons.
  auto fingerPage = [&](const char* name, const QString& heading, QLabel** tip, QToolButton** fingers,
                        const char* fingerName, QPushButton** test, QPushButton** unlock, QPushButton** delall,
                        const char* tipName, const char* testName, const char* unlockName, const char* delName) {
    // Names in button order: left little finger to thumb, then right thumb to little finger, so
    // indices 4 and 5 are both thumbs.
    static const char* const kFingerNames[10] = {"小指", "无名指", "中指", "食指", "拇指",
                                                 "拇指", "食指", "中指", "无名指", "小指"};
    QWidget* p = newPage(stackedWidget, name);
    QVBoxLayout* l = new QVBoxLayout(p);
    l->addWidget(title(p, heading));
    *tip = named(new QLabel(p), tipName);
    (*tip)->setWordWrap(true);
    l->addWidget(*tip);
    // One row per hand: the left hand from its little finger to its thumb,
    // the right hand from its thumb to its little finger.
    QGridLayout* g = new QGridLayout;
    g->setHorizontalSpacing(6);
    g->addWidget(new QLabel(QStringLiteral("左手"), p), 0, 0);
    g->addWidget(new QLabel(QStringLiteral("右手"), p), 1, 0);
    for (int i = 0; i < 10; ++i) {
      QToolButton* b = new QToolButton(p);
      // The object name is the base name plus the index, e.g. base_7 for i = 7.
      b->setObjectName(QStringLiteral("%1_%2").arg(QLatin1String(fingerName)).arg(i));
      b->setText(QString::fromUtf8(kFingerNames[i]));
      b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
      b->setIconSize(QSize(40, 40));
      b->setFixedSize(76, 66);
      // fingers must point to at least ten slots; the member arrays have exactly ten.
      fingers[i] = b;
      // Index i goes to row i / 5 and column 1 + i % 5; for i = 7 that is row 1 (right hand),
      // column 3, the middle finger. Column 0 holds the hand labels.
      g->addWidget(b, i / 5, 1 + i % 5);
    }
    // The stretch in the empty column 6 keeps the finger buttons packed to the left.
    g->setColumnStretch(6, 1);
    l->addLayout(g);
    *test = named(new QPushButton(p), testName);
    *unlock = named(new QPushButton(p), unlockName);
    *delall = named(new QPushButton(p), delName);
    // These three buttons get no text here; the row keeps them in the order test, unblock, delete
    // all.
    buttonRow(l, {*test, *unlock, *delall});
    return p;
  };
  // Both finger pages come from the same lambda, so they share one layout and differ only in names
  // and heading; the user page is stack index 9, the admin page 10.
  page_finger_user = fingerPage("page_finger_user", QStringLiteral("用户指纹"), &label_finger_user_tip,
                                toolButton_page_finger_user, "toolButton_page_finger_user",
                                &pushButton_page_finger_user_test, &pushButton_page_finger_user_unlock,
                                &pushButton_page_finger_user_delall, "label_finger_user_tip",
                                "pushButton_page_finger_user_test", "pushButton_page_finger_user_unlock",
                                "pushButton_page_finger_user_delall");
  page_finger_admin = fingerPage("page_finger_admin", QStringLiteral("管理员指纹"), &label_finger_admin_tip,
                                 toolButton_page_finger_admin, "toolButton_page_finger_admin",
                                 &pushButton_page_finger_admin_test, &pushButton_page_finger_admin_unlock,
                                 &pushButton_page_finger_admin_delall, "label_finger_admin_tip",
                                 "pushButton_page_finger_admin_test", "pushButton_page_finger_admin_unlock",
                                 "pushButton_page_finger_admin_delall");

  // [11] certificates
  page_ListCertObject = newPage(stackedWidget, "page_ListCertObject");
  {
    QVBoxLayout* l = new QVBoxLayout(page_ListCertObject);
    // The certificate tree fills the page with no margins. Its button row is built inline, without
    // the stretch buttonRow adds above it, so the tree takes all the free height.
    l->setContentsMargins(0, 0, 0, 0);
    treeView_ShowCertObject = named(new QTreeWidget(page_ListCertObject), "treeView_ShowCertObject");
    l->addWidget(treeView_ShowCertObject);
    pushButton_RefreshObject =
        named(new QPushButton(QStringLiteral("刷新"), page_ListCertObject), "pushButton_RefreshObject");
    pushButton_ImprotCert = named(new QPushButton(QStringLiteral("导入"), page_ListCertObject), "pushButton_ImprotCert");
    pushButton_ExportCert = named(new QPushButton(QStringLiteral("导出"), page_ListCertObject), "pushButton_ExportCert");
    pushButton_Del = named(new QPushButton(QStringLiteral("删除"), page_ListCertObject), "pushButton_Del");
    pushButton_out = named(new QPushButton(QStringLiteral("登出"), page_ListCertObject), "pushButton_out");
    QHBoxLayout* h = new QHBoxLayout;
    h->addStretch(1);
    // Buttons are laid out in this order: refresh, import, export, delete, logout.
    for (QPushButton* b : {pushButton_RefreshObject, pushButton_ImprotCert, pushButton_ExportCert, pushButton_Del,
                           pushButton_out})
      h->addWidget(b);
    l->addLayout(h);
  }

  // [12] about
  page_About = newPage(stackedWidget, "page_About");
  {
    QVBoxLayout* l = new QVBoxLayout(page_About);
    l->addWidget(title(page_About, QStringLiteral("关于")));
    l->addWidget(textBlock(page_About, QStringLiteral("RX7100 USB Key 管理工具\n版本 1.0.0")));
    l->addStretch(1);
  }

  // [13] response generator
  page_respond = newPage(stackedWidget, "page_respond");
  f = formPage(page_respond, QStringLiteral("生成应答码"), &v);
  lineEdit_page_respond_challenge = named(new QLineEdit(page_respond), "lineEdit_page_respond_challenge");
  lineEdit_page_respond_challenge->setMaxLength(127);
  lineEdit_page_respond_sopin = pinEdit(page_respond, "lineEdit_page_respond_sopin");
  lineEdit_page_respond_newpasswd = pinEdit(page_respond, "lineEdit_page_respond_newpasswd");
  textEdit_page_respond_respond = named(new QTextEdit(page_respond), "textEdit_page_respond_respond");
  textEdit_page_respond_respond->setReadOnly(true);
  // The read-only response box is fixed at 60 pixels, so this form row does not grow with the
  // page.
  textEdit_page_respond_respond->setFixedHeight(60);
  f->addRow(QStringLiteral("挑战码："), lineEdit_page_respond_challenge);
  f->addRow(QStringLiteral("SO PIN："), lineEdit_page_respond_sopin);
  f->addRow(QStringLiteral("新用户密码："), lineEdit_page_respond_newpasswd);
  f->addRow(QStringLiteral("应答码："), textEdit_page_respond_respond);
  pushButton_page_respond_ok = named(new QPushButton(QStringLiteral("生成"), page_respond), "pushButton_page_respond_ok");
  buttonRow(v, {pushButton_page_respond_ok});

  // [14] files
  page_file_mgr = newPage(stackedWidget, "page_file_mgr");
  {
    QVBoxLayout* l = new QVBoxLayout(page_file_mgr);
    l->setContentsMargins(0, 0, 0, 0);
    // Created with no rows and four columns: name, size, read permission and write permission; the
    // name and size headers start with bracketed zeros.
    tableWidget_file_mgr = named(new QTableWidget(0, 4, page_file_mgr), "tableWidget_file_mgr");
    tableWidget_file_mgr->setHorizontalHeaderLabels(
        {QStringLiteral("文件名[0]"), QStringLiteral("大小[0Bytes]"), QStringLiteral("读权限"), QStringLiteral("写权限")});
    // The first three columns get 150, 110 and 90 pixels below; the last, write permission,
    // stretches to fill the rest.
    tableWidget_file_mgr->horizontalHeader()->setStretchLastSection(true);
    tableWidget_file_mgr->verticalHeader()->setVisible(false);
    tableWidget_file_mgr->setColumnWidth(0, 150);
    tableWidget_file_mgr->setColumnWidth(1, 110);
    tableWidget_file_mgr->setColumnWidth(2, 90);
    // Cells cannot be edited, and a click selects a single whole row.
    tableWidget_file_mgr->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tableWidget_file_mgr->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableWidget_file_mgr->setSelectionMode(QAbstractItemView::SingleSelection);
    l->addWidget(tableWidget_file_mgr);
    pushButton_create_file = named(new QPushButton(QStringLiteral("创建文件"), page_file_mgr), "pushButton_create_file");
    pushButton_delete_file = named(new QPushButton(QStringLiteral("删除文件"), page_file_mgr), "pushButton_delete_file");
    pushButton_read_file = named(new QPushButton(QStringLiteral("读取文件"), page_file_mgr), "pushButton_read_file");
    pushButton_write_file = named(new QPushButton(QStringLiteral("写入文件"), page_file_mgr), "pushButton_write_file");
    QHBoxLayout* h = new QHBoxLayout;
    h->addStretch(1);
    for (QPushButton* b : {pushButton_create_file, pushButton_delete_file, pushButton_read_file, pushButton_write_file})
      h->addWidget(b);
    l->addLayout(h);
  }

  // [15] technical support, [16]..[18] customer about pages
  page = newPage(stackedWidget, "page");
  {
    // Pages 15 to 18 are text pages: a title, fixed text and a trailing stretch that keeps the
    // text at the top.
    QVBoxLayout* l = new QVBoxLayout(page);
    l->addWidget(title(page, QStringLiteral("技术支持")));
    l->addWidget(textBlock(page, QStringLiteral("如在使用中遇到问题，请联系您的证书服务机构。\n"
                                                "服务时间：工作日 9:00 - 17:30")));
    l->addStretch(1);
  }
  page_2 = newPage(stackedWidget, "page_2");
  {
    QVBoxLayout* l = new QVBoxLayout(page_2);
    l->addWidget(title(page_2, QStringLiteral("关于")));
    l->addWidget(textBlock(page_2, QStringLiteral("USB Key 管理工具\n版本 1.0.0")));
    l->addStretch(1);
  }
  page_3 = newPage(stackedWidget, "page_3");
  {
    QVBoxLayout* l = new QVBoxLayout(page_3);
    l->addWidget(title(page_3, QStringLiteral("关于")));
    l->addWidget(textBlock(page_3, QStringLiteral("USB Key 管理工具\n版本 1.0.0")));
    // Only this about page adds a label, created empty, under its text.
    label_cert_time = named(new QLabel(page_3), "label_cert_time");
    l->addWidget(label_cert_time);
    l->addStretch(1);
  }
  page_4 = newPage(stackedWidget, "page_4");
  {
    QVBoxLayout* l = new QVBoxLayout(page_4);
    l->addWidget(title(page_4, QStringLiteral("关于")));
    l->addWidget(textBlock(page_4, QStringLiteral("USB Key 管理工具\n版本 1.0.0")));
    l->addStretch(1);
  }
}
