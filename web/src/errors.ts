import { pl, translate } from "./i18n";

interface Rule {
  any: string[]; // one of these fragments
  all?: string[]; // and every one of these
  none?: string[]; // and none of these
  text: string;
  withMessage?: boolean;
}

// Tried in order; the first whose fragments occur (case-sensitive) gives the explanation.
const RULES: Rule[] = [
  { any: ["invalid or duplicate radio name"], text: pl("Podaj różne nazwy transceiverów, bez przecinka i średnika.") },
  { any: ["invalid or duplicate antenna name"], text: pl("Podaj różne nazwy anten przy danym radiu, bez przecinka i średnika.") },
  { any: ["invalid radio power"], text: pl("Moc radia: wpisz liczbę watów, co najmniej 0.") },
  { any: ["invalid antenna band"], text: pl("Wybierz pasma anteny z listy.") },
  { any: ["export input changed"], text: pl("Wpisy zmieniły się od podglądu. Przygotuj paczkę ponownie.") },
  { any: ["export input exceeds"], text: pl("Paczka objęłaby ponad 10 000 łączności. Zawęź wybór, na przykład do jednego miesiąca albo jednego znaku.") },
  { any: ["export exceeds 256 files"], text: pl("Paczka miałaby ponad 256 plików. Zawęź wybór albo wybierz przepis, który dzieli łączności na mniej plików.") },
  { any: ["export expansion exceeds", "export exceeds 64 MiB"], text: pl("Paczka przekroczyłaby 64 MiB. Zawęź wybór, na przykład do krótszego okresu.") },
  { any: ["invalid export scope"], text: pl("Znak stacji ma ponad 32 znaki albo wybrano za dużo aktywności.") },
  { any: ["invalid QSO selection"], text: pl("Wybrano ponad 10 000 łączności albo jedną łączność dwa razy.") },
  { any: ["export recipe not found"], text: pl("Reguły nie mają przepisu o tym identyfikatorze.") },
  { any: ["export has blocking issues or no contacts"], text: pl("Paczki nie da się zapisać: podgląd ma problemy do rozwiązania albo nie obejmuje żadnej łączności.") },
  { any: ["export preview replaced"], text: pl("W innym oknie przygotowano nową paczkę. Odśwież podgląd.") },
  { any: ["export needs a new directory"], text: pl("Wybierz nowy katalog paczki. Istniejącego katalogu nie nadpisujemy.") },
  { any: ["explicit publisher trust"], text: pl("Klucz wydawcy nie odpowiada podpisanemu pakietowi.") },
  {
    // The back end says it in the program's language.
    any: ["device revoked", "urządzenie zostało odłączone"],
    text: pl("Ten komputer został odłączony od wspólnego dziennika. Synchronizacja i zmiany są wyłączone. Zapisana historia pozostaje na komputerze."),
  },
  {
    any: ["stale or incomplete heads"],
    text: pl("Wpis zmienił się na innym urządzeniu lub w innym oknie. Zachowaliśmy formularz. Zamknij go i porównaj aktualne wersje przed ponownym zapisem."),
  },
  {
    any: ["secure storage", "secure-storage"],
    // A service password or the program author key gone from the keyring is not
    // the device keys: their own messages say what to do.
    none: ["password is missing from system secure storage", "program author key is missing"],
    text: pl("Nie można użyć kluczy urządzenia. Sprawdź systemowy magazyn sekretów. {0}"),
    withMessage: true,
  },
  {
    any: ["not UTF-8"],
    // The directory picker says itself what is wrong with a directory file.
    none: ["directory file"],
    text: pl("Ten plik nie jest tekstem UTF-8 — prawdopodobnie zapisano go w kodowaniu narodowym, na przykład Windows-1250. Nie zgadujemy którym, bo zgadnięcie po cichu przepisałoby znaki i notatki. Wyeksportuj go ponownie jako UTF-8."),
  },
  { any: ["cannot hold that many events"], text: pl("Dziennik nie pomieści tylu łączności.") },
  {
    any: ["does not reach the next field"],
    text: pl("Plik ma pole, którego zadeklarowana długość nie sięga następnego pola — ani liczona w bajtach, ani w znakach. Plik jest uszkodzony albo zapisał go program, który liczy długość jeszcze inaczej."),
  },
  {
    any: ["wrong passphrase"],
    text: pl("Nie udało się otworzyć pakietu. Hasło jest nieprawidłowe albo plik został zmieniony od czasu zapisania — nie da się tych dwóch rzeczy odróżnić i celowo tego nie próbujemy."),
  },
  { any: ["at least"], all: ["passphrase"], text: pl("Hasło musi mieć co najmniej 12 znaków. Jest jedyną rzeczą chroniącą ten plik.") },
  {
    any: ["already exists"],
    all: ["recovery kits"],
    text: pl("Plik o tej nazwie już istnieje. Pakietów nie nadpisujemy: ten, który tam leży, może być jedyną kopią innego klucza."),
  },
  {
    any: ["administrator key", "klucza administratora"],
    text: pl("To urządzenie nie ma klucza administratora kolekcji. Pakiet tworzy replika, która ten log założyła."),
  },
  {
    any: ["claim identity is not linked"],
    text: pl("Ta deklaracja pochodzi od tożsamości, której jeszcze nie połączyłeś. Dodaj korespondenta powyżej, potwierdzając jego klucz osobnym kanałem, i zaimportuj ponownie."),
  },
  { any: ["claim was issued by this identity"], text: pl("To Twoja własna deklaracja. Zaimportuj deklarację otrzymaną od korespondenta.") },
  { any: ["cannot link your own identity"], text: pl("To jest klucz Twojego logu. Wpisz klucz korespondenta, nie własny.") },
  {
    any: ["QSO has concurrent variants"],
    text: pl("To QSO ma nierozstrzygnięty konflikt. Rozstrzygnij go w zakładce Konflikty, zanim wystawisz deklarację."),
  },
  { any: ["deleted QSO cannot be claimed"], text: pl("To QSO jest w koszu. Przywróć je, zanim wystawisz deklarację.") },
  {
    any: ["claims do not satisfy the tolerance profile"],
    text: pl("Te dwie deklaracje nie mieszczą się w profilu tolerancji: nie zgadza się pasmo, grupa emisji albo różnica czasu przekracza 120 sekund."),
  },
  { any: ["claims diverge in fields"], text: pl("Deklaracje różnią się w polu, którego nie zaznaczyłeś jako świadomie akceptowane.") },
];

/** The explanations the rules give, as written (Polish). */
export const EXPLANATIONS: readonly string[] = RULES.map((r) => r.text);

/**
 * A refusal the page made itself, already in the page's language: shown as it
 * stands, never taken for a back-end message that a rule explains.
 */
export class PageRefusal extends Error {}

export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}

/** The text to show for any error a command produced. */
export function explainError(error: unknown): string {
  const message = errorMessage(error);
  if (error instanceof PageRefusal) return message;
  for (const rule of RULES) {
    if (!rule.any.some((f) => message.includes(f))) continue;
    if (rule.all && !rule.all.every((f) => message.includes(f))) continue;
    if (rule.none && rule.none.some((f) => message.includes(f))) continue;
    return rule.withMessage ? translate(rule.text, { 0: message }) : translate(rule.text);
  }
  return message;
}
