// The program's own wording: the Bulgarian text is the key, the English comes from the same
// table the program ships (en.json beside the page). The language is the browser's first one:
// Bulgarian for "bg", English otherwise; "?lang=bg" or "?lang=en" chooses it outright.

let table: Record<string, string> = {};
let english = false;

export function language(): 'bg' | 'en' {
  return english ? 'en' : 'bg';
}

function wanted(): 'bg' | 'en' {
  const asked = new URLSearchParams(location.search).get('lang');
  if (asked === 'bg' || asked === 'en') return asked;
  const first = (navigator.languages && navigator.languages[0]) || navigator.language || '';
  return first.toLowerCase().split('-')[0] === 'bg' ? 'bg' : 'en';
}

// Loads the table when English is wanted; a missing or broken table leaves the Bulgarian texts.
export async function load(): Promise<void> {
  english = wanted() === 'en';
  document.documentElement.lang = language();
  if (!english) return;
  try {
    const response = await fetch('en.json', { cache: 'no-store' });
    const parsed = response.ok ? await response.json() : {};
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) table = parsed;
  } catch {
    table = {};
  }
}

// The text in the page's language with its {name} placeholders filled; "{{" and "}}" are braces.
export function tr(text: string, values?: Record<string, string | number>): string {
  const entry = english ? table[text] : undefined;
  const chosen = typeof entry === 'string' && entry ? entry : text;
  if (!values) return chosen;
  return chosen.replace(/\{\{|\}\}|\{([A-Za-z_][A-Za-z0-9_]*)\}/g, (all, name) => {
    if (all === '{{') return '{';
    if (all === '}}') return '}';
    return name in values ? String(values[name]) : all;
  });
}

// The page's fixed texts: data-i18n for the text, data-i18n-label for aria-label (and the
// tooltip where it differs from the text), data-i18n-placeholder for an input's placeholder.
export function translatePage(root: ParentNode = document): void {
  for (const el of Array.from(root.querySelectorAll<HTMLElement>('[data-i18n]')))
    el.textContent = tr(el.dataset.i18n!);
  for (const el of Array.from(root.querySelectorAll<HTMLElement>('[data-i18n-label]'))) {
    const label = tr(el.dataset.i18nLabel!);
    el.setAttribute('aria-label', label);
    // A tooltip only where the name says more than the visible text.
    if ((el.textContent ?? '').trim() !== label) el.title = label;
  }
  for (const el of Array.from(root.querySelectorAll<HTMLInputElement>('[data-i18n-placeholder]')))
    el.placeholder = tr(el.dataset.i18nPlaceholder!);
  const title = document.querySelector<HTMLElement>('title[data-i18n-title]');
  if (title) document.title = tr(title.dataset.i18nTitle!);
}
