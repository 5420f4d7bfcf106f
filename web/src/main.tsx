import "@fontsource/inter/latin-400.css";
import "@fontsource/inter/latin-ext-400.css";
import "@fontsource/inter/latin-600.css";
import "@fontsource/inter/latin-ext-600.css";
import "@fontsource/jetbrains-mono/latin-400.css";
import "@fontsource/jetbrains-mono/latin-ext-400.css";
import "@fontsource/jetbrains-mono/latin-700.css";
import "@fontsource/jetbrains-mono/latin-ext-700.css";
import "./styles.css";
import { applyTheme, currentLanguage, resolveLanguage, storedLanguageChoice, storedTheme, useLanguageForPage } from "./i18n";
import { ipc } from "./ipc";

const lang = resolveLanguage(storedLanguageChoice(), navigator.language);
useLanguageForPage(lang);
document.documentElement.lang = lang;
applyTheme(storedTheme());
ipc.setLanguage(currentLanguage() === "en");

void import("./app/mount").then((m) => m.mount(document.getElementById("root")!));
