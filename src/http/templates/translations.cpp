#include "http/templates/translations.hpp"

#include <array>

namespace tovek::http::templates {
namespace {

// The keys in the order of every row below. The footer's two keys are the same in all locales and
// are added apart from the rows.
constexpr std::array<std::string_view, 15> KEYS = {
    "Zorvik Tovek Log In",
    "Log in to Zorvik Tovek",
    "Username",
    "Please enter a valid username",
    "Log in",
    "Password",
    "Continue",
    "Error",
    "Internal Server Error",
    "Something went wrong",
    "Not Found",
    "The requested resource doesn't exist",
    "Unauthorized",
    "Unauthorized request",
    "All rights reserved",
};

constexpr std::string_view COPYRIGHT = "\u00a9 2025 Zorvik Software";
constexpr std::string_view COPYRIGHT_ONE_LINE = "%{Copyright}. %{All rights reserved}.";

// One locale's texts, matched to KEYS by position alone: values[2] is the text for "Username". A
// row with too many texts does not compile, but one with too few does, and its last entries become
// empty. find would report such an empty text as a hit, so translate would not fall back to
// English. A new key therefore needs a text at the same place in every row.
struct Row {
  std::string_view locale;
  std::array<std::string_view, KEYS.size()> values;
};

// Each title keeps the product name "Zorvik Tovek" as it is; each "Error" ends with a colon.
constexpr Row ROWS[] = {
    {"fr",
     {"Connexion à Zorvik Tovek", "Se connecter à Zorvik Tovek", "Nom d'utilisateur",
      "Veuillez saisir un nom d'utilisateur valide.", "Se connecter", "Mot de passe", "Continuer", "Erreur :",
      "Erreur interne du serveur", "Une erreur s'est produite. Veuillez consulter le journal du serveur.",
      "Introuvable",
      "La ressource demandée n'existe pas. Veuillez vérifier l'URL ou contacter l'administrateur du serveur.",
      "Non autorisé",
      "La demande n'a pas été autorisée. Veuillez vous reconnecter. Si le problème persiste, contactez "
      "l'administrateur.",
      "Tous droits réservés"}},
    {"sv",
     {"Zorvik Tovek – inloggning", "Logga in på Zorvik Tovek", "Användarnamn", "Ange ett giltigt användarnamn.",
      "Logga in", "Lösenord", "Fortsätt", "Fel:", "Internt serverfel", "Något gick fel. Läs serverloggen.",
      "Hittades inte",
      "Den begärda resursen finns inte. Kontrollera webbadressen eller kontakta serveradministratören.",
      "Obehörig",
      "Begäran var obehörig. Försök att logga in igen. Kontakta administratören om problemet kvarstår.",
      "Alla rättigheter förbehållna"}},
    {"ja",
     {"Zorvik Tovek ログイン", "Zorvik Tovek にログイン", "ユーザー名", "有効なユーザー名を入力してください。",
      "ログイン", "パスワード", "続行", "エラー:", "内部サーバーエラー",
      "問題が発生しました。サーバーログを確認してください。", "見つかりません",
      "要求されたリソースは存在しません。URL を確認するか、サーバー管理者にお問い合わせください。",
      "権限がありません",
      "要求は許可されませんでした。もう一度ログインしてください。問題が解決しない場合は、管理者にお問い合わせ"
      "ください。",
      "無断複写・転載を禁じます"}},
    {"ca",
     {"Inici de sessió a Zorvik Tovek", "Inicieu la sessió a Zorvik Tovek", "Nom d'usuari",
      "Introduïu un nom d'usuari vàlid.", "Inicia la sessió", "Contrasenya", "Continua", "Error:",
      "Error intern del servidor", "S'ha produït un error. Consulteu el registre del servidor.", "No s'ha trobat",
      "El recurs sol·licitat no existeix. Comproveu l'URL o consulteu l'administrador del servidor.",
      "No autoritzat",
      "La sol·licitud no s'ha autoritzat. Torneu a iniciar la sessió. Si el problema persisteix, poseu-vos en "
      "contacte amb l'administrador.",
      "Tots els drets reservats"}},
    {"hu",
     {"Zorvik Tovek – bejelentkezés", "Bejelentkezés a Zorvik Tovek rendszerbe", "Felhasználónév",
      "Adjon meg egy érvényes felhasználónevet.", "Bejelentkezés", "Jelszó", "Folytatás", "Hiba:",
      "Belső kiszolgálóhiba", "Hiba történt. Nézze meg a kiszolgáló naplóját.", "Nem található",
      "A kért erőforrás nem létezik. Ellenőrizze az URL-címet, vagy forduljon a kiszolgáló rendszergazdájához.",
      "Nincs jogosultság",
      "A kérés nem volt engedélyezve. Próbáljon meg újra bejelentkezni. Ha a probléma továbbra is fennáll, "
      "forduljon a rendszergazdához.",
      "Minden jog fenntartva"}},
    {"th",
     {"เข้าสู่ระบบ Zorvik Tovek", "ลงชื่อเข้าใช้ Zorvik Tovek", "ชื่อผู้ใช้", "โปรดป้อนชื่อผู้ใช้ที่ถูกต้อง",
      "เข้าสู่ระบบ", "รหัสผ่าน", "ดำเนินการต่อ", "ข้อผิดพลาด:", "ข้อผิดพลาดภายในเซิร์ฟเวอร์",
      "เกิดข้อผิดพลาดบางอย่าง โปรดตรวจสอบบันทึกของเซิร์ฟเวอร์", "ไม่พบ",
      "ไม่มีทรัพยากรที่ร้องขอ โปรดตรวจสอบ URL หรือติดต่อผู้ดูแลเซิร์ฟเวอร์", "ไม่ได้รับอนุญาต",
      "คำขอไม่ได้รับอนุญาต โปรดลองเข้าสู่ระบบอีกครั้ง หากยังพบปัญหา โปรดติดต่อผู้ดูแลระบบ", "สงวนลิขสิทธิ์"}},
    {"nl",
     {"Zorvik Tovek aanmelden", "Aanmelden bij Zorvik Tovek", "Gebruikersnaam",
      "Voer een geldige gebruikersnaam in.", "Aanmelden", "Wachtwoord", "Doorgaan", "Fout:", "Interne serverfout",
      "Er is iets misgegaan. Raadpleeg het serverlogboek.", "Niet gevonden",
      "De gevraagde bron bestaat niet. Controleer de URL of raadpleeg de serverbeheerder.", "Niet geautoriseerd",
      "De aanvraag was niet geautoriseerd. Probeer opnieuw aan te melden. Neem contact op met de beheerder als het "
      "probleem zich blijft voordoen.",
      "Alle rechten voorbehouden"}},
    {"fi",
     {"Zorvik Tovek -kirjautuminen", "Kirjaudu palveluun Zorvik Tovek", "Käyttäjätunnus",
      "Anna kelvollinen käyttäjätunnus.", "Kirjaudu", "Salasana", "Jatka", "Virhe:", "Sisäinen palvelinvirhe",
      "Jokin meni vikaan. Tarkista palvelimen loki.", "Ei löytynyt",
      "Pyydettyä resurssia ei ole olemassa. Tarkista URL-osoite tai ota yhteyttä palvelimen ylläpitäjään.",
      "Ei valtuutusta",
      "Pyyntöä ei valtuutettu. Yritä kirjautua uudelleen. Jos ongelma jatkuu, ota yhteyttä ylläpitäjään.",
      "Kaikki oikeudet pidätetään"}},
    {"da",
     {"Zorvik Tovek – log på", "Log på Zorvik Tovek", "Brugernavn", "Angiv et gyldigt brugernavn.", "Log på",
      "Adgangskode", "Fortsæt", "Fejl:", "Intern serverfejl", "Noget gik galt. Se serverloggen.", "Ikke fundet",
      "Den anmodede ressource findes ikke. Kontrollér URL'en, eller kontakt serveradministratoren.",
      "Ikke autoriseret",
      "Anmodningen var ikke autoriseret. Prøv at logge på igen. Kontakt administratoren, hvis problemet "
      "fortsætter.",
      "Alle rettigheder forbeholdes"}},
    {"zh",
     {"Zorvik Tovek 登录", "登录 Zorvik Tovek", "用户名", "请输入有效的用户名。", "登录", "密码", "继续", "错误：",
      "内部服务器错误", "出现问题。请查看服务器日志。", "未找到",
      "请求的资源不存在。请检查 URL 或咨询服务器管理员。", "未授权",
      "请求未获授权。请尝试重新登录。如果问题仍然存在，请联系管理员。", "保留所有权利"}},
    {"nb",
     {"Zorvik Tovek – pålogging", "Logg på Zorvik Tovek", "Brukernavn", "Skriv inn et gyldig brukernavn.",
      "Logg på", "Passord", "Fortsett", "Feil:", "Intern serverfeil", "Noe gikk galt. Se serverloggen.",
      "Ikke funnet",
      "Den forespurte ressursen finnes ikke. Kontroller URL-en eller kontakt serveradministratoren.",
      "Ikke autorisert",
      "Forespørselen var ikke autorisert. Prøv å logge på igjen. Kontakt administratoren hvis problemet vedvarer.",
      "Med enerett"}},
    {"pl",
     {"Logowanie do Zorvik Tovek", "Zaloguj się do Zorvik Tovek", "Nazwa użytkownika",
      "Wprowadź prawidłową nazwę użytkownika.", "Zaloguj się", "Hasło", "Kontynuuj", "Błąd:",
      "Wewnętrzny błąd serwera", "Coś poszło nie tak. Sprawdź dziennik serwera.", "Nie znaleziono",
      "Żądany zasób nie istnieje. Sprawdź adres URL lub skontaktuj się z administratorem serwera.",
      "Brak autoryzacji",
      "Żądanie nie zostało autoryzowane. Spróbuj zalogować się ponownie. Jeśli problem będzie się powtarzał, "
      "skontaktuj się z administratorem.",
      "Wszelkie prawa zastrzeżone"}},
    {"ru",
     {"Вход в Zorvik Tovek", "Войдите в Zorvik Tovek", "Имя пользователя", "Введите допустимое имя пользователя.",
      "Войти", "Пароль", "Продолжить", "Ошибка:", "Внутренняя ошибка сервера",
      "Что-то пошло не так. Обратитесь к журналу сервера.", "Не найдено",
      "Запрошенный ресурс не существует. Проверьте URL-адрес или обратитесь к администратору сервера.",
      "Не авторизован",
      "Запрос не авторизован. Попробуйте войти снова. Если проблема не исчезнет, обратитесь к администратору.",
      "Все права защищены"}},
    {"it",
     {"Accesso a Zorvik Tovek", "Accedi a Zorvik Tovek", "Nome utente", "Immetti un nome utente valido.",
      "Accedi", "Password", "Continua", "Errore:", "Errore interno del server",
      "Si è verificato un problema. Consulta il log del server.", "Non trovato",
      "La risorsa richiesta non esiste. Controlla l'URL o rivolgiti all'amministratore del server.",
      "Non autorizzato",
      "La richiesta non è stata autorizzata. Prova ad accedere di nuovo. Se il problema persiste, contatta "
      "l'amministratore.",
      "Tutti i diritti riservati"}},
    {"ko",
     {"Zorvik Tovek 로그인", "Zorvik Tovek에 로그인", "사용자 이름", "유효한 사용자 이름을 입력하십시오.", "로그인",
      "비밀번호", "계속", "오류:", "내부 서버 오류", "문제가 발생했습니다. 서버 로그를 확인하십시오.",
      "찾을 수 없음", "요청한 리소스가 존재하지 않습니다. URL을 확인하거나 서버 관리자에게 문의하십시오.",
      "권한 없음",
      "요청이 승인되지 않았습니다. 다시 로그인해 보십시오. 문제가 계속되면 관리자에게 문의하십시오.",
      "모든 권리 보유"}},
    {"cs",
     {"Přihlášení do Zorvik Tovek", "Přihlaste se do Zorvik Tovek", "Uživatelské jméno",
      "Zadejte platné uživatelské jméno.", "Přihlásit se", "Heslo", "Pokračovat", "Chyba:",
      "Interní chyba serveru", "Něco se pokazilo. Podívejte se do protokolu serveru.", "Nenalezeno",
      "Požadovaný prostředek neexistuje. Zkontrolujte adresu URL nebo se obraťte na správce serveru.",
      "Neautorizováno",
      "Požadavek nebyl autorizován. Zkuste se znovu přihlásit. Pokud problém přetrvává, obraťte se na správce.",
      "Všechna práva vyhrazena"}},
    {"es",
     {"Inicio de sesión en Zorvik Tovek", "Inicie sesión en Zorvik Tovek", "Nombre de usuario",
      "Introduzca un nombre de usuario válido.", "Iniciar sesión", "Contraseña", "Continuar", "Error:",
      "Error interno del servidor", "Se ha producido un error. Consulte el registro del servidor.",
      "No encontrado",
      "El recurso solicitado no existe. Compruebe la URL o consulte al administrador del servidor.",
      "No autorizado",
      "La solicitud no estaba autorizada. Intente iniciar sesión de nuevo. Si el problema persiste, póngase en "
      "contacto con el administrador.",
      "Todos los derechos reservados"}},
    {"en",
     {"Zorvik Tovek Log In", "Log in to Zorvik Tovek", "Username", "Please enter a valid username.", "Log in",
      "Password", "Continue", "Error:", "Internal Server Error",
      "Something went wrong. Please consult the server log.", "Not Found",
      "The requested resource doesn't exist. Please check the URL or consult the server administrator.",
      "Unauthorized",
      "The request was unauthorized. Please attempt to login again. If the problem persists, contact the "
      "administrator.",
      "All rights reserved"}},
    {"he",
     {"כניסה ל-Zorvik Tovek", "התחברות ל-Zorvik Tovek", "שם משתמש", "יש להזין שם משתמש חוקי.", "כניסה", "סיסמה",
      "המשך", "שגיאה:", "שגיאת שרת פנימית", "משהו השתבש. יש לעיין ביומן השרת.", "לא נמצא",
      "המשאב המבוקש אינו קיים. יש לבדוק את כתובת ה-URL או לפנות למנהל השרת.", "אין הרשאה",
      "הבקשה לא אושרה. יש לנסות להתחבר שוב. אם הבעיה נמשכת, יש לפנות למנהל המערכת.", "כל הזכויות שמורות"}},
    {"zh-TW",
     {"Zorvik Tovek 登入", "登入 Zorvik Tovek", "使用者名稱", "請輸入有效的使用者名稱。", "登入", "密碼", "繼續",
      "錯誤：", "內部伺服器錯誤", "發生錯誤。請查閱伺服器記錄檔。", "找不到",
      "要求的資源不存在。請檢查 URL 或洽詢伺服器管理員。", "未獲授權",
      "要求未獲授權。請嘗試重新登入。如果問題仍然存在，請聯絡管理員。", "保留所有權利"}},
    {"de",
     {"Zorvik Tovek-Anmeldung", "Bei Zorvik Tovek anmelden", "Benutzername",
      "Bitte geben Sie einen gültigen Benutzernamen ein.", "Anmelden", "Passwort", "Weiter", "Fehler:",
      "Interner Serverfehler", "Es ist ein Fehler aufgetreten. Bitte sehen Sie im Serverprotokoll nach.",
      "Nicht gefunden",
      "Die angeforderte Ressource ist nicht vorhanden. Bitte überprüfen Sie die URL oder wenden Sie sich an den "
      "Serveradministrator.",
      "Nicht autorisiert",
      "Die Anfrage war nicht autorisiert. Bitte melden Sie sich erneut an. Wenn das Problem weiterhin besteht, "
      "wenden Sie sich an den Administrator.",
      "Alle Rechte vorbehalten"}},
    {"ar",
     {"تسجيل الدخول إلى Zorvik Tovek", "سجّل الدخول إلى Zorvik Tovek", "اسم المستخدم",
      "يُرجى إدخال اسم مستخدم صالح.", "تسجيل الدخول", "كلمة المرور", "متابعة", "خطأ:", "خطأ داخلي في الخادم",
      "حدث خطأ ما. يُرجى مراجعة سجل الخادم.", "غير موجود",
      "المورد المطلوب غير موجود. يُرجى التحقق من عنوان URL أو مراجعة مسؤول الخادم.", "غير مصرّح",
      "لم يُصرَّح بالطلب. يُرجى محاولة تسجيل الدخول مرة أخرى. إذا استمرت المشكلة، فاتصل بالمسؤول.",
      "جميع الحقوق محفوظة"}},
    {"pt-BR",
     {"Login do Zorvik Tovek", "Faça login no Zorvik Tovek", "Nome de usuário", "Insira um nome de usuário válido.",
      "Entrar", "Senha", "Continuar", "Erro:", "Erro interno do servidor",
      "Algo deu errado. Consulte o log do servidor.", "Não encontrado",
      "O recurso solicitado não existe. Verifique a URL ou consulte o administrador do servidor.",
      "Não autorizado",
      "A solicitação não foi autorizada. Tente fazer login novamente. Se o problema persistir, entre em contato "
      "com o administrador.",
      "Todos os direitos reservados"}},
    {"tr",
     {"Zorvik Tovek Oturum Açma", "Zorvik Tovek'te oturum açın", "Kullanıcı adı",
      "Lütfen geçerli bir kullanıcı adı girin.", "Oturum aç", "Parola", "Devam", "Hata:", "Dahili sunucu hatası",
      "Bir sorun oluştu. Lütfen sunucu günlüğüne bakın.", "Bulunamadı",
      "İstenen kaynak mevcut değil. Lütfen URL'yi kontrol edin veya sunucu yöneticisine başvurun.", "Yetkisiz",
      "İstek yetkilendirilmedi. Lütfen yeniden oturum açmayı deneyin. Sorun devam ederse yöneticiye başvurun.",
      "Tüm hakları saklıdır"}},
    {"sl",
     {"Prijava v Zorvik Tovek", "Prijavite se v Zorvik Tovek", "Uporabniško ime", "Vnesite veljavno uporabniško ime.",
      "Prijava", "Geslo", "Nadaljuj", "Napaka:", "Notranja napaka strežnika",
      "Prišlo je do napake. Preglejte dnevnik strežnika.", "Ni mogoče najti",
      "Zahtevani vir ne obstaja. Preverite URL ali se obrnite na skrbnika strežnika.", "Nepooblaščeno",
      "Zahteva ni bila pooblaščena. Poskusite se znova prijaviti. Če se težava ponavlja, se obrnite na skrbnika.",
      "Vse pravice pridržane"}},
};

// Builds the table on the first call and returns the same object afterwards. A function-local
// static is initialised once even when several threads arrive together; the others wait until it
// is ready. It lives until program exit, which keeps the pointers returned by find valid.
const TranslationTable& table() {
  static const TranslationTable t = build_translations();
  return t;
}

// Looks for an exact match only and leaves all fallback to translate. Null means that the locale
// or the key is absent, without telling which.
const std::string* find(std::string_view locale, std::string_view key) {
  const auto& t = table();
  // The map's default hash takes std::string and no view, so each lookup makes a temporary string.
  // Case counts: "zh-TW" is found here, "zh-tw" is not.
  auto l = t.find(std::string(locale));
  if (l == t.end()) return nullptr;
  auto v = l->second.find(std::string(key));
  return v == l->second.end() ? nullptr : &v->second;
}

}  // namespace

// Makes a new table on each call and hands it to the caller, while translate reads the one kept by
// table. Each locale gets 17 entries, 15 from its row and 2 shared ones. The map has no defined
// iteration order, so code that needs the order of the rows has to use translation_locales.
TranslationTable build_translations() {
  TranslationTable t;
  for (const Row& row : ROWS) {
    auto& texts = t[std::string(row.locale)];
    for (std::size_t i = 0; i < KEYS.size(); ++i) texts.emplace(KEYS[i], row.values[i]);
    texts.emplace("Copyright", COPYRIGHT);
    texts.emplace("copyright_one_line", COPYRIGHT_ONE_LINE);
  }
  return t;
}

// Reads the locales from ROWS because the unordered table would lose their order. The lambda fills
// the list once, when the static is initialised. The views point at string literals and stay valid
// for the whole run.
const std::vector<std::string_view>& translation_locales() {
  static const std::vector<std::string_view> locales = [] {
    std::vector<std::string_view> out;
    for (const Row& row : ROWS) out.push_back(row.locale);
    return out;
  }();
  return locales;
}

// Tries the exact locale, then ever shorter prefixes, then English, and returns a copy of the
// first hit. "fr-CA" with "Username" misses, is cut to "fr" and gives "Nom d'utilisateur". "pt-PT"
// is cut to "pt", which has no row of its own, as only "pt-BR" does, so it gets the English text.
std::string translate(std::string_view locale, std::string_view key) {
  if (const std::string* v = find(locale, key)) return *v;
  std::string_view current = locale;
  // Each round removes the last dash and what follows, so current gets shorter until no dash is
  // left. For "zh-Hant-TW" the dash is at 7 and "zh-Hant" is tried, then at 2 and "zh" is found.
  // The "zh-TW" row is not reached that way; language_tag, which drops the script, gives the tag
  // that matches it.
  for (std::size_t dash = current.rfind('-'); dash != std::string_view::npos; dash = current.rfind('-')) {
    // A single "x" introduces private-use subtags and means nothing at the end of a tag.
    // "en-x-foo" is cut to "en-x" here, and the inner loop then removes the "-x", so the next
    // lookup is for "en".
    current = current.substr(0, dash);
    while (current.size() >= 2 && current.substr(current.size() - 2) == "-x") current.remove_suffix(2);
    if (const std::string* v = find(current, key)) return *v;
  }
  // This also serves an empty locale with a known key: the first find misses and the loop has no
  // dash to cut, so the English text is returned.
  if (const std::string* v = find("en", key)) return *v;
  // Reached only when "en" lacks the key too. The result uses the locale as it was passed in, not
  // the shortened one: "fr-CA" with "Foo" gives "fr-CA.Foo", and an empty locale gives "Foo"
  // without a leading dot.
  if (locale.empty()) return std::string(key);
  return std::string(locale) + "." + std::string(key);
}

// Copies the pattern from left to right and swaps placeholders on the way. With the pattern in the
// table, the first round finds open 0 and close 11, a name of 9 characters, and sets i to 12. The
// second finds open 14 and close 35, copies the ". " between them and sets i to 36. No other "%{"
// follows, and the last append adds the final full stop. A locale without a row gets the English
// footer through translate.
std::string copyright_footer(std::string_view locale) {
  // The placeholders are filled in one pass over the pattern, so a translation that happens to hold
  // "%{...}" is never read as a placeholder itself.
  const std::string pattern = translate(locale, "copyright_one_line");
  const std::string copyright = translate(locale, "Copyright");
  const std::string reserved = translate(locale, "All rights reserved");
  std::string out;
  std::size_t i = 0;
  // Here i is the first pattern character not yet copied to out. It moves only after a placeholder
  // is fully handled, so both breaks below can leave the rest to the append after the loop.
  while (i < pattern.size()) {
    std::size_t open = pattern.find("%{", i);
    if (open == std::string::npos) break;
    // Starting behind the "%{" puts close at or after the start of the name, so the length close -
    // open - 2 cannot wrap below zero; "%{}" gives an empty name.
    std::size_t close = pattern.find('}', open + 2);
    // An opening without a closing brace is not a placeholder: everything from i on, including the
    // text before the "%{", is copied unchanged after the loop.
    if (close == std::string::npos) break;
    out.append(pattern, i, open - i);
    // An unknown name ends in the last branch, whose count of close - open + 1 takes in both the
    // "%{" and the "}".
    const std::string_view name(pattern.data() + open + 2, close - open - 2);
    if (name == "Copyright")
      out += copyright;
    else if (name == "All rights reserved")
      out += reserved;
    else
      out.append(pattern, open, close - open + 1);
    i = close + 1;
  }
  // When the pattern ends with a placeholder, i equals pattern.size(); append accepts that as a
  // start position and adds nothing.
  out.append(pattern, i, std::string::npos);
  return out;
}

}  // namespace tovek::http::templates
