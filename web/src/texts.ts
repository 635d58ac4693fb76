// The sentences the program's viewer window and transfer list show, in the page's language.

import { tr } from './i18n.js';

// Why a session ended, as the program's viewer window says it.
export function reasonText(r: string): string {
  const texts: Record<string, string> = {
    closed: 'Връзката е затворена.',
    closed_by_viewer: 'Прекъснахте връзката.',
    closed_by_host: 'Другата страна затвори връзката.',
    closed_by_peer: 'Другата страна затвори връзката.',
    rejected: 'Другата страна отказа.',
    timeout: 'Няма отговор от другата страна.',
    busy: 'Компютърът вече е в друга сесия.',
    wrong_password: 'Грешна парола.',
    no_route: 'Директна връзка не стана — опитайте от друга мрежа.',
    peer_gone: 'Другата страна изчезна (затворен браузър или паднала мрежа).',
    stopped_by_client: 'Клиентът спря връзката.',
    support_closed: 'Клиентът затвори „Бърза помощ“.',
    failed: 'Връзката не успя.',
    no_capture: 'Другият компютър не може да сподели екрана си (Wayland или липсващ дисплей).',
    redialed: 'Набрано отново.',
  };
  return Object.prototype.hasOwnProperty.call(texts, r) ? tr(texts[r]) : tr('Край: {r}', { r });
}

// 1023 B, 1,5 KB, 2,0 MB: one decimal past bytes, with a decimal comma.
export function humanSize(bytes: number): string {
  const units = ['B', 'KB', 'MB', 'GB'];
  let value = bytes < 0 ? 0 : bytes;
  let unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  return value.toFixed(unit === 0 ? 0 : 1).replace('.', ',') + ' ' + units[unit];
}

// A transfer that stopped: what went wrong, by its state and reason code.
export function transferReason(state: string, reason: string): string {
  if (state === 'rejected') {
    const texts: Record<string, string> = {
      declined: 'Другата страна отказа файла.',
      too_big: 'Файлът е по-голям от 2 GB.',
      busy: 'Другата страна вече приема файл — опитайте след малко.',
      no_space: 'Няма място на диска при получателя.',
      not_ready: 'Другата страна още не може да приема файлове.',
      bad_name: 'Неправилен файл.',
      timeout: 'Няма отговор за файла.',
    };
    return tr(texts[reason] ?? 'Отказан.');
  }
  if (state === 'cancelled') return tr(reason === 'by_me' ? 'Отказахте.' : 'Другата страна го прекъсна.');
  if (state === 'error') {
    const texts: Record<string, string> = {
      hash_mismatch: 'Файлът пристигна повреден (SHA-256 не съвпада) — изпратете го пак.',
      size_mismatch: 'Размерът не съвпада — изпратете го пак.',
      size_changed: 'Файлът се промени, докато се пращаше.',
      write_failed: 'Файлът не можа да се запише на диска.',
      read_failed: 'Файлът не можа да се прочете.',
      connection_lost: 'Връзката прекъсна.',
      not_ready: 'Другата страна още не може да приема файлове.',
    };
    return tr(texts[reason] ?? 'Грешка при прехвърлянето.');
  }
  return '';
}

// The status column of a transfer row.
export function transferStatus(t: { dir: 'in' | 'out'; state: string; reason: string; size: number; done: number }): string {
  const size = humanSize(t.size);
  switch (t.state) {
    case 'queued':
      return tr('На опашка · {size}', { size });
    case 'offered':
      return t.dir === 'out' ? tr('Чака другата страна да приеме…') : tr('Чака вашия отговор…');
    case 'sending':
    case 'receiving': {
      const pct = t.size ? Math.floor((t.done * 100) / t.size) : 100;
      return `${pct}% · ` + tr('{a} от {b}', { a: humanSize(t.done), b: size });
    }
    case 'verifying':
      return tr('Проверка (SHA-256)…');
    case 'done':
      return t.dir === 'out' ? tr('Изпратен · {size}', { size }) : tr('Получен · {size}', { size });
    default:
      return transferReason(t.state, t.reason);
  }
}
