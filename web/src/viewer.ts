// The web viewer: a temporary device on the rendezvous service dials a code, makes the offer
// with the browser's own WebRTC, proves the access password, paints the host's tiles and sends
// input, clipboard text and files as the program does.

import {
  FILE_BUFFER_HIGH, FILE_CHUNK, FILE_MAX, FILE_TEXT_MAX, FLAG_CLEAR, FLAG_LAST, IMAGE_TYPES,
  MAX_MESSAGE, Sha256, Tile, packChunk, proof, unpackChunk, unpackTile,
} from './protocol.js';
import { KeyMessage, WheelSteps, keyMessage, modifiers, mouseButton } from './keys.js';
import { language, load, tr, translatePage } from './i18n.js';
import { reasonText, transferStatus } from './texts.js';

const APP_VERSION =
  document.querySelector<HTMLMetaElement>('meta[name="vurn-version"]')?.content ?? '';
const POLL_MS = 1500;
const WAIT_S = 90;
const CONNECT_S = 60;
const GATHER_MS = 10000;
const MAX_CLIP_TEXT = 1000000;
const MAX_CLIP_IMAGE = 4000000;
// After the host's clipboard was put here, what this page's clipboard then holds is its own.
const CLIP_MUTE_MS = 1500;

type Json = { [key: string]: any };

const $ = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;

function cut(v: unknown, n: number): string {
  return Array.from(v === undefined || v === null ? '' : String(v)).slice(0, n).join('');
}

class ApiError extends Error {
  constructor(message: string, readonly status: number) {
    super(message);
  }
}

function base64(bytes: Uint8Array): string {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000)
    text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

function unbase64(text: string): Uint8Array | null {
  try {
    const raw = atob(text);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; ++i) out[i] = raw.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}

// The service's device calls, authenticated with the temporary device's token.
class Api {
  token = '';

  // `open`: a call without the device's token (registering), whose refusal for too many calls
  // reads as the program's for sign-ins and registrations.
  async call(method: string, path: string, body?: Json, open = false): Promise<Json> {
    const headers: Record<string, string> = { Accept: 'application/json', 'X-Locale': 'bg' };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    if (this.token) headers.Authorization = 'Bearer ' + this.token;
    let response: Response;
    try {
      response = await fetch(path, {
        method, headers, body: body === undefined ? undefined : JSON.stringify(body),
        cache: 'no-store',
      });
    } catch {
      throw new ApiError(tr('Няма връзка с {host}.', { host: location.host }), 0);
    }
    let data: Json = {};
    try {
      const parsed = await response.json();
      data = parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : { data: parsed };
    } catch {
      data = {};
    }
    if (response.status === 429)
      throw new ApiError(
        open ? tr('Твърде много опити. Изчакайте минута.') : tr('Твърде много заявки. Изчакайте малко.'),
        429);
    if (response.status >= 400 || data.status === false) {
      let message: unknown =
        data.messages || data.message || tr('Грешка {code} от сървъра.', { code: response.status });
      if (Array.isArray(message)) message = message[0];
      if (data.errors && typeof data.errors === 'object') {
        const first = Object.values(data.errors)[0];
        if (Array.isArray(first) && first.length) message = first[0];
      }
      throw new ApiError(String(message), response.status);
    }
    return data;
  }
}

// The picture as PNG bytes: PNG as it is, any other image the browser decodes re-encoded.
async function asPng(image: Blob): Promise<Uint8Array | null> {
  if (image.type === 'image/png') return new Uint8Array(await image.arrayBuffer());
  const bitmap = await createImageBitmap(image).catch(() => null);
  if (!bitmap) return null;
  const canvas = document.createElement('canvas');
  canvas.width = bitmap.width;
  canvas.height = bitmap.height;
  canvas.getContext('2d')!.drawImage(bitmap, 0, 0);
  bitmap.close();
  const png = await new Promise<Blob | null>((r) => canvas.toBlob(r, 'image/png'));
  return png ? new Uint8Array(await png.arrayBuffer()) : null;
}

function machineId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(12));
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('').toUpperCase();
  return hex.match(/.{4}/g)!.join('-');
}

// The remote screen: tiles decoded in arrival order, painted together once their frame is whole.
class Screen {
  readonly canvas: HTMLCanvasElement;
  private ctx: CanvasRenderingContext2D;
  private decoding: Promise<void> = Promise.resolve();
  private ready: Array<{ tile: Tile; bitmap: ImageBitmap }> = [];
  private frames = 0;
  private bytes = 0;
  private since = performance.now();
  cursor: [number, number] | null = null;

  constructor(canvas: HTMLCanvasElement, private onRate: (fps: number, kbps: number) => void) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d')!;
  }

  reset(): void {
    this.ready = [];
    this.canvas.width = 0;
    this.canvas.height = 0;
    document.body.classList.remove('picture');
  }

  add(packet: ArrayBuffer): void {
    const tile = unpackTile(packet);
    const type = tile && IMAGE_TYPES[tile.fmt];
    if (!tile || !type) return;
    if (tile.mon_w < 1 || tile.mon_h < 1 || tile.w < 1 || tile.h < 1) return;
    if (tile.x + tile.w > tile.mon_w || tile.y + tile.h > tile.mon_h) return;
    this.bytes += packet.byteLength;
    const blob = new Blob([tile.data], { type });
    const decoded = createImageBitmap(blob).catch(() => null);
    this.decoding = this.decoding.then(async () => {
      const bitmap = await decoded;
      if (bitmap && bitmap.width === tile.w && bitmap.height === tile.h)
        this.ready.push({ tile, bitmap });
      if (tile.flags & FLAG_LAST) {
        const tiles = this.ready;
        this.ready = [];
        await new Promise<void>((r) => (document.hidden ? r() : requestAnimationFrame(() => r())));
        this.paint(tiles);
      }
    });
  }

  private paint(tiles: Array<{ tile: Tile; bitmap: ImageBitmap }>): void {
    for (const { tile, bitmap } of tiles) {
      if (tile.flags & FLAG_CLEAR || this.canvas.width !== tile.mon_w || this.canvas.height !== tile.mon_h) {
        this.canvas.width = tile.mon_w;
        this.canvas.height = tile.mon_h;
        this.ctx.fillStyle = '#111';
        this.ctx.fillRect(0, 0, tile.mon_w, tile.mon_h);
        this.canvas.dataset.frame = '0';
        document.body.classList.add('picture');
      }
      this.ctx.drawImage(bitmap, tile.x, tile.y);
      bitmap.close();
    }
    ++this.frames;
    this.canvas.dataset.frame = String(Number(this.canvas.dataset.frame || 0) + 1);
    const now = performance.now();
    if (now - this.since >= 1000) {
      const s = (now - this.since) / 1000;
      this.onRate(this.frames / s, (this.bytes * 8) / 1000 / s);
      this.frames = 0;
      this.bytes = 0;
      this.since = now;
    }
  }

  // Frame pixels under a pointer event, with one decimal.
  at(e: MouseEvent): [number, number] {
    const r = this.canvas.getBoundingClientRect();
    const x = ((e.clientX - r.left) * this.canvas.width) / Math.max(1, r.width);
    const y = ((e.clientY - r.top) * this.canvas.height) / Math.max(1, r.height);
    const clamp = (v: number, hi: number) => Math.round(Math.min(Math.max(v, 0), hi - 1) * 10) / 10;
    return [clamp(x, this.canvas.width), clamp(y, this.canvas.height)];
  }
}

interface Transfer {
  id: number;
  dir: 'out' | 'in';
  name: string;
  size: number;
  done: number;
  state: string;
  reason: string;
  file?: File;
  parts?: Uint8Array[];
  hash: Sha256;
  row: HTMLElement;
  url?: string;
}

// The file channel: one own file at a time offered, sent in chunks with the channel's backlog
// kept small, and files from the host taken after the person agreed and checked by SHA-256.
class Files {
  private out = new Map<number, Transfer>();
  private incoming = new Map<number, Transfer>();
  private queue: number[] = [];
  private current: number | null = null;
  private nextId = 1;
  channel: RTCDataChannel | null = null;
  enabled = false;

  constructor(private list: HTMLElement, private onDeclined: () => void) {}

  private send(m: Json): void {
    if (this.channel && this.channel.readyState === 'open') this.channel.send(JSON.stringify(m));
  }

  private row(t: Transfer): void {
    t.row.dataset.state = t.state;
    t.row.dataset.id = String(t.id);
    t.row.dataset.dir = t.dir;
    t.row.dataset.reason = t.reason;
    const status = t.row.querySelector('.state') as HTMLElement;
    status.textContent = transferStatus(t);
  }

  private newRow(t: Omit<Transfer, 'row'>): Transfer {
    const row = document.createElement('li');
    row.innerHTML = '<span class="dir"></span> <span class="name"></span> <span class="state"></span> ';
    (row.querySelector('.dir') as HTMLElement).textContent = t.dir === 'out' ? '↑' : '↓';
    (row.querySelector('.name') as HTMLElement).textContent = t.name;
    this.list.prepend(row);
    const full = { ...t, row } as Transfer;
    this.row(full);
    return full;
  }

  add(files: FileList | File[]): void {
    for (const file of Array.from(files)) {
      if (file.size > FILE_MAX) {
        alert(tr('{name}: по-голям от 2 GB.', { name: file.name }));
        continue;
      }
      const id = this.nextId;
      this.nextId += 2;
      const t = this.newRow({ id, dir: 'out', name: file.name, size: file.size, done: 0,
        state: 'queued', reason: '', file, hash: new Sha256() });
      this.out.set(id, t);
      this.queue.push(id);
    }
    this.next();
  }

  private finish(t: Transfer, state: string, reason = ''): void {
    t.state = state;
    t.reason = reason;
    t.parts = undefined;
    this.row(t);
    if (t.dir === 'out' && this.current === t.id) {
      this.current = null;
      this.next();
    }
  }

  private next(): void {
    if (this.current !== null) return;
    while (this.queue.length) {
      const t = this.out.get(this.queue.shift()!);
      if (!t || t.state !== 'queued') continue;
      if (!this.enabled || !this.channel || this.channel.readyState !== 'open') {
        this.finish(t, 'error', 'not_ready');
        continue;
      }
      this.current = t.id;
      t.state = 'offered';
      this.row(t);
      this.send({ t: 'offer', id: t.id, name: t.name, size: t.size });
      return;
    }
  }

  private async pump(t: Transfer): Promise<void> {
    const dc = this.channel!;
    dc.bufferedAmountLowThreshold = FILE_BUFFER_HIGH / 2;
    while (t.state === 'sending' && t.done < t.size) {
      if (dc.readyState !== 'open') return this.finish(t, 'error', 'connection_lost');
      if (dc.bufferedAmount > FILE_BUFFER_HIGH) {
        await new Promise<void>((r) => dc.addEventListener('bufferedamountlow', () => r(), { once: true }));
        continue;
      }
      const piece = new Uint8Array(await t.file!.slice(t.done, t.done + FILE_CHUNK).arrayBuffer());
      if (t.state !== 'sending') return;
      if (!piece.length) return this.finish(t, 'error', 'read_failed');
      t.hash.update(piece);
      dc.send(packChunk(t.id, piece));
      t.done += piece.length;
      this.row(t);
    }
    if (t.state !== 'sending') return;
    this.send({ t: 'end', id: t.id, sha256: t.hash.hex() });
    t.state = 'verifying';
    this.row(t);
  }

  answer(id: number, take: boolean): void {
    const t = this.incoming.get(id);
    if (!t || t.state !== 'offered') return;
    t.row.querySelector('.choice')?.remove();
    if (!take) {
      this.send({ t: 'reject', id, reason: 'declined' });
      return this.finish(t, 'rejected', 'declined');
    }
    t.state = 'receiving';
    t.parts = [];
    this.row(t);
    this.send({ t: 'accept', id });
  }

  // Asks the host's user to pick a file; false when the file channel is not up.
  request(): boolean {
    if (!this.enabled || !this.channel || this.channel.readyState !== 'open') return false;
    this.send({ t: 'request' });
    return true;
  }

  cancelAll(reason: string): void {
    for (const t of [...this.out.values(), ...this.incoming.values()])
      if (['queued', 'offered', 'sending', 'receiving', 'verifying'].includes(t.state))
        this.finish(t, 'error', reason);
    this.queue = [];
    this.current = null;
  }

  message(data: string | ArrayBuffer): void {
    if (typeof data !== 'string') {
      const c = unpackChunk(data);
      if (!c || c.id % 2 === 1) return;
      const t = this.incoming.get(c.id);
      if (!t || t.state !== 'receiving') return;
      if (t.done + c.data.length > t.size) {
        this.send({ t: 'error', id: t.id, reason: 'size_mismatch' });
        return this.finish(t, 'error', 'size_mismatch');
      }
      const copy = c.data.slice();
      t.hash.update(copy);
      t.parts!.push(copy);
      t.done += copy.length;
      this.row(t);
      return;
    }
    if (data.length > FILE_TEXT_MAX) return;
    let m: Json;
    try {
      m = JSON.parse(data);
    } catch {
      return;
    }
    if (!m || typeof m !== 'object' || typeof m.t !== 'string') return;
    const id = Number.isInteger(m.id) ? (m.id as number) : 0;
    if (m.t === 'offer') return this.offered(m, id);
    const own = this.out.get(id);
    const theirs = this.incoming.get(id);
    if (m.t === 'accept' && own && own.state === 'offered') {
      own.state = 'sending';
      this.row(own);
      void this.pump(own);
    } else if (m.t === 'reject' && own && own.state === 'offered') {
      this.finish(own, 'rejected', cut(m.reason, 40) || 'declined');
    } else if (m.t === 'done' && own && own.state === 'verifying') {
      this.finish(own, 'done');
    } else if (m.t === 'error' && own) {
      this.finish(own, 'error', cut(m.reason, 40) || 'failed');
    } else if (m.t === 'cancel' && own) {
      this.finish(own, 'cancelled', 'peer_cancelled');
    } else if (m.t === 'cancel' && theirs && theirs.state !== 'done') {
      this.finish(theirs, 'cancelled', 'peer_cancelled');
    } else if (m.t === 'end' && theirs && theirs.state === 'receiving') {
      this.ended(theirs, String(m.sha256 ?? '').toLowerCase());
    } else if (m.t === 'request_declined') {
      this.onDeclined();
    }
  }

  private offered(m: Json, id: number): void {
    if (id <= 0 || id % 2 === 1 || this.incoming.has(id)) return;
    if (!this.enabled) return this.send({ t: 'reject', id, reason: 'not_ready' });
    const name = cut(m.name, 400).replace(/[\\/\x00-\x1f]/g, '_').trim() || 'file';
    const size = m.size;
    if (!Number.isInteger(size) || size < 0) return this.send({ t: 'reject', id, reason: 'bad_name' });
    if (size > FILE_MAX) return this.send({ t: 'reject', id, reason: 'too_big' });
    const t = this.newRow({ id, dir: 'in', name, size, done: 0, state: 'offered', reason: '',
      hash: new Sha256() });
    this.incoming.set(id, t);
    const choice = document.createElement('span');
    choice.className = 'choice';
    for (const [cls, text, take] of [['take', 'Приеми', true], ['refuse', 'Откажи', false]] as const) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = cls;
      button.textContent = tr(text);
      button.setAttribute('aria-label', `${tr(text)}: ${name}`);
      button.addEventListener('click', () => this.answer(id, take));
      choice.append(button, ' ');
    }
    t.row.append(choice);
  }

  private ended(t: Transfer, expected: string): void {
    t.state = 'verifying';
    this.row(t);
    if (t.done !== t.size) {
      this.send({ t: 'error', id: t.id, reason: 'size_mismatch' });
      return this.finish(t, 'error', 'size_mismatch');
    }
    const got = t.hash.hex();
    if (got !== expected) {
      this.send({ t: 'error', id: t.id, reason: 'hash_mismatch' });
      return this.finish(t, 'error', 'hash_mismatch');
    }
    const blob = new Blob(t.parts!, { type: 'application/octet-stream' });
    t.url = URL.createObjectURL(blob);
    const link = document.createElement('a');
    link.href = t.url;
    link.download = t.name;
    link.className = 'save';
    link.textContent = tr('Запази');
    link.setAttribute('aria-label', tr('Запази') + ': ' + t.name);
    t.row.dataset.sha256 = got;
    t.row.append(link);
    this.send({ t: 'done', id: t.id, name: t.name });
    this.finish(t, 'done');
  }
}

type State = 'idle' | 'registering' | 'waiting' | 'connecting' | 'auth' | 'active' | 'ended';

class Viewer {
  private api = new Api();
  private state: State = 'idle';
  private sessionId = 0;
  private ice: Json[] = [];
  private ack = 0;
  private seen = new Set<number>();
  private pc: RTCPeerConnection | null = null;
  private ctl: RTCDataChannel | null = null;
  private open = new Set<string>();
  private deadline = 0;
  private pollTimer = 0;
  private hello: Json | null = null;
  private control = false;
  private hostName = '';
  private held = new Map<string, KeyMessage>();
  private early: Json[] = [];
  private wheel = new WheelSteps();
  private lastClip = '';
  private clipMutedUntil = 0;
  private screen: Screen;
  private files: Files;

  constructor() {
    translatePage();
    this.screen = new Screen($('screen'), (fps, kbps) => {
      $('rate').textContent = tr('{fps} fps · {rate} Mbit/s', {
        fps: fps.toFixed(0), rate: (kbps / 1000).toFixed(1),
      });
    });
    this.files = new Files($('transfers'), () =>
      this.status(tr('{name} отказа да прати файл.', { name: this.hostName })));
    $('dial').addEventListener('submit', (e) => {
      e.preventDefault();
      void this.connect();
    });
    $('password-form').addEventListener('submit', (e) => {
      e.preventDefault();
      $('password-form').hidden = true;
      void this.sendPassword($<HTMLInputElement>('prompt').value);
    });
    $('disconnect').addEventListener('click', () => this.end('closed_by_viewer', true));
    // Before the host answered, the person here can give up waiting as well.
    $('cancel').addEventListener('click', () => this.end('closed_by_viewer', true));
    $('refresh').addEventListener('click', () => this.send({ t: 'refresh' }));
    $<HTMLSelectElement>('quality').addEventListener('change', (e) =>
      this.send({ t: 'quality', q: (e.target as HTMLSelectElement).value }));
    $<HTMLSelectElement>('monitor').addEventListener('change', (e) =>
      this.send({ t: 'monitor', i: Number((e.target as HTMLSelectElement).value) }));
    $<HTMLInputElement>('send-files').addEventListener('change', (e) => {
      const input = e.target as HTMLInputElement;
      if (input.files && input.files.length) this.files.add(input.files);
      input.value = '';
    });
    $('send-files-button').addEventListener('click', () => $('send-files').click());
    $('request-file').addEventListener('click', () => {
      if (this.state === 'active' && this.files.request())
        this.status(tr('Помолихте {name} за файл — чака да избере.', { name: this.hostName }));
    });
    $('paste').addEventListener('click', () => void this.sendClipboard());
    this.bindInput(this.screen.canvas);
    // Where the browser lets the page read its clipboard without asking, coming back to the
    // page brings what was copied elsewhere meanwhile.
    window.addEventListener('focus', () => void this.clipboardOnFocus());
    window.addEventListener('pagehide', () => this.end('closed_by_viewer', true, true));
    const code = new URLSearchParams(location.search).get('code');
    if (code) $<HTMLInputElement>('code').value = code;
    document.body.dataset.ready = language();
  }

  private status(text: string): void {
    $('status').textContent = text;
    document.body.dataset.state = this.state;
  }

  private setState(state: State, seconds = 0): void {
    this.state = state;
    this.deadline = seconds ? Date.now() + seconds * 1000 : 0;
    document.body.dataset.state = state;
    $('cancel').hidden = !['registering', 'waiting', 'connecting', 'auth'].includes(state);
  }

  // The person ended it while the service was still answering.
  private gaveUp(): boolean {
    return this.state !== 'registering';
  }

  async connect(): Promise<void> {
    if (this.state !== 'idle' && this.state !== 'ended') return;
    const code = $<HTMLInputElement>('code').value.replace(/\D/g, '');
    if (code.length !== 9) return this.status(tr('Кодът е 9 цифри.'));
    this.reset();
    this.setState('registering');
    this.status(tr('Свързване…'));
    $('dial').hidden = true;
    try {
      const reg = await this.api.call('POST', '/api/vurn/register', {
        name: tr('Браузър'), platform: 'web', machine_id: machineId(), app_version: APP_VERSION,
        kind: 'support',
      }, true);
      this.api.token = String(reg.token ?? '');
      if (this.gaveUp()) return this.closeDevice();
      const dialled = await this.api.call('POST', '/api/vurn/sessions', { code });
      const s = dialled.session ?? {};
      this.sessionId = Number(s.id);
      if (!Number.isInteger(this.sessionId) || this.sessionId <= 0)
        throw new ApiError(tr('Сървърът не върна сесия.'), 0);
      this.ice = Array.isArray(s.ice) ? s.ice : [];
      this.hostName = cut(s.peer?.name || s.peer?.code || code, 120);
    } catch (e) {
      if (this.gaveUp()) return;
      this.setState('ended');
      $('dial').hidden = false;
      this.closeDevice();
      return this.status(e instanceof Error ? e.message : String(e));
    }
    // Given up meanwhile: the device is closed already, and its session with it.
    if (this.gaveUp()) return;
    this.setState('waiting', WAIT_S);
    this.status(tr('Чака {name} да одобри…', { name: this.hostName }));
    this.pollTimer = window.setInterval(() => void this.poll(), POLL_MS);
    void this.poll();
  }

  private reset(): void {
    this.sessionId = 0;
    this.ack = 0;
    this.seen.clear();
    this.open.clear();
    this.hello = null;
    this.early = [];
    this.control = false;
    this.held.clear();
    this.screen.reset();
    this.lastClip = '';
    this.clipMutedUntil = 0;
    $('toolbar').hidden = true;
    $('host-name').hidden = true;
  }

  private polling = false;

  private async poll(): Promise<void> {
    if (this.state === 'ended' || this.polling) return;
    if (this.deadline && Date.now() > this.deadline) {
      return this.end({ waiting: 'timeout', auth: 'auth_timeout' }[this.state as string] ?? 'no_route', true);
    }
    this.polling = true;
    try {
      const r = await this.api.call('POST', '/api/vurn/poll', { app_version: APP_VERSION, ack: this.ack });
      for (const s of Array.isArray(r.sessions) ? r.sessions : []) {
        if (Number(s.id) !== this.sessionId) continue;
        if (Array.isArray(s.ice) && s.ice.length) this.ice = s.ice;
        if (['failed', 'rejected', 'ended'].includes(s.status)) this.end(s.reason || s.status, false);
      }
      for (const sig of Array.isArray(r.signals) ? r.signals : []) {
        const id = Number(sig.id) || 0;
        if (this.seen.has(id)) continue;
        this.seen.add(id);
        this.ack = Math.max(this.ack, id);
        if (Number(sig.session_id) === this.sessionId) await this.signal(sig);
      }
    } catch (e) {
      // A service that no longer knows this temporary device has ended its session with it.
      if (e instanceof ApiError && e.status === 401) this.end('ended', false);
      else this.status(e instanceof Error ? e.message : String(e));
    } finally {
      this.polling = false;
    }
  }

  private async signal(sig: Json): Promise<void> {
    const payload = sig.payload && typeof sig.payload === 'object' ? sig.payload : {};
    if (sig.type === 'accept' && this.state === 'waiting') {
      this.setState('connecting', CONNECT_S);
      this.status(tr('Свързване…'));
      await this.offer();
    } else if (sig.type === 'answer' && this.pc && this.state === 'connecting') {
      try {
        await this.pc.setRemoteDescription({ type: 'answer', sdp: String(payload.sdp ?? '') });
      } catch (e) {
        this.end('failed', true);
      }
    } else if (sig.type === 'reject') {
      this.end(cut(payload.reason, 60) || 'rejected', false);
    } else if (sig.type === 'bye') {
      this.end(cut(payload.reason, 60) || 'closed_by_peer', false);
    }
  }

  private signalServer(type: string, payload?: Json, keepalive = false): Promise<unknown> {
    const body: Json = { type };
    if (payload) body.payload = payload;
    if (keepalive) {
      return fetch(`/api/vurn/sessions/${this.sessionId}/signal`, {
        method: 'POST', keepalive: true, body: JSON.stringify(body),
        headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + this.api.token },
      }).catch(() => undefined);
    }
    return this.api.call('POST', `/api/vurn/sessions/${this.sessionId}/signal`, body).catch(() => undefined);
  }

  private async offer(): Promise<void> {
    const urls: string[] = [];
    for (const server of this.ice) {
      const u = server && server.urls;
      for (const url of typeof u === 'string' ? [u] : Array.isArray(u) ? u : [])
        if (typeof url === 'string' && url.split(':')[0] === 'stun' && urls.length < 6) urls.push(url);
    }
    const pc = new RTCPeerConnection({ iceServers: urls.length ? [{ urls }] : [] });
    this.pc = pc;
    pc.onconnectionstatechange = () => {
      if (pc !== this.pc) return;
      if (pc.connectionState === 'failed') this.end(this.open.size ? 'failed' : 'no_route', true);
    };
    for (const label of ['ctl', 'frame', 'file']) this.bind(pc.createDataChannel(label, { ordered: true }));
    try {
      await pc.setLocalDescription(await pc.createOffer());
      // No trickle: the offer carries every candidate.
      await new Promise<void>((resolve) => {
        if (pc.iceGatheringState === 'complete') return resolve();
        const timer = setTimeout(resolve, GATHER_MS);
        pc.addEventListener('icegatheringstatechange', () => {
          if (pc.iceGatheringState === 'complete') {
            clearTimeout(timer);
            resolve();
          }
        });
      });
      if (pc !== this.pc || this.state !== 'connecting') return;
      this.signalServer('offer', { type: 'offer', sdp: pc.localDescription!.sdp });
    } catch {
      this.end('failed', true);
    }
  }

  private bind(dc: RTCDataChannel): void {
    dc.binaryType = 'arraybuffer';
    if (dc.label === 'file') {
      this.files.channel = dc;
      dc.onmessage = (e) => {
        if ((typeof e.data === 'string' ? e.data.length : e.data.byteLength) <= MAX_MESSAGE)
          this.files.message(e.data);
      };
      dc.onclose = () => this.files.cancelAll('connection_lost');
      return;
    }
    if (dc.label === 'ctl') this.ctl = dc;
    dc.onopen = () => {
      this.open.add(dc.label);
      if (this.open.has('ctl') && this.open.has('frame') && this.state === 'connecting') {
        this.setState('auth', CONNECT_S);
        this.status(tr('Проверка на достъпа…'));
        const early = this.early;
        this.early = [];
        for (const m of early) this.onCtl(m);
      }
    };
    dc.onclose = () => this.end('closed', true);
    dc.onmessage = (e) => {
      const size = typeof e.data === 'string' ? e.data.length : e.data.byteLength;
      if (size > MAX_MESSAGE) return;
      if (typeof e.data !== 'string') {
        if (this.state === 'active') this.screen.add(e.data);
        return;
      }
      let m: Json;
      try {
        m = JSON.parse(e.data);
      } catch {
        return;
      }
      if (m && typeof m === 'object' && !Array.isArray(m) && typeof m.t === 'string') this.onCtl(m);
    };
  }

  private onCtl(m: Json): void {
    // The host greets once both channels are open at its end; at this end the second one may
    // report itself open a moment later.
    if (this.state === 'connecting' && (m.t === 'hello' || m.t === 'ok')) {
      this.early.push(m);
      return;
    }
    if (m.t === 'hello' && this.state === 'auth' && !this.hello) {
      this.hello = m;
      if (m.name !== undefined) this.hostName = cut(m.name, 120);
      if (m.unattended === true) {
        const known = $<HTMLInputElement>('password').value;
        if (known) void this.sendPassword(known);
        else {
          $('password-form').hidden = false;
          $('prompt').focus();
          this.status(tr('„{name}“ е с парола за достъп без одобрение.', { name: this.hostName }));
        }
      } else {
        this.status(tr('Чака одобрение на екрана на {name}…', { name: this.hostName }));
      }
    } else if (m.t === 'ok' && this.state === 'auth') {
      this.control = m.control === true;
      if (m.name !== undefined) this.hostName = cut(m.name, 120);
      this.setState('active');
      void this.signalServer('connected');
      this.files.enabled = !!m.files;
      this.ready(m);
    } else if (m.t === 'cursor' && this.state === 'active') {
      const n = (v: unknown) => (Number.isInteger(v) && (v as number) >= 0 && (v as number) <= 32767 ? (v as number) : 0);
      this.screen.cursor = [n(m.x), n(m.y)];
      this.placeCursor();
    } else if (m.t === 'clip' && this.state === 'active') {
      void this.applyClip(m);
    } else if (m.t === 'bye') {
      this.end(cut(m.reason, 60) || 'closed_by_host', true);
    }
  }

  private ready(ok: Json): void {
    const monitors = (Array.isArray(ok.monitors) ? ok.monitors : [])
      .filter((x: Json) => x && typeof x === 'object' && Number.isInteger(x.i) && x.i >= 1 && x.i <= 16)
      .slice(0, 16);
    const select = $<HTMLSelectElement>('monitor');
    select.innerHTML = '';
    for (const mon of monitors) {
      const o = document.createElement('option');
      o.value = String(mon.i);
      o.textContent = tr('Монитор {i} ({n})', { i: mon.i, n: cut(mon.name, 40) });
      select.append(o);
    }
    select.hidden = monitors.length < 2;
    $('toolbar').hidden = false;
    $('file-actions').hidden = !ok.files;
    $('dial').hidden = true;
    const name = $('host-name');
    name.textContent = this.hostName;
    name.hidden = false;
    this.status(this.control
      ? tr('Свързан с {name}.', { name: this.hostName })
      : tr('Свързан с {name} — само гледане.', { name: this.hostName }));
    this.screen.canvas.focus();
  }

  private placeCursor(): void {
    const dot = $('cursor');
    const c = this.screen.cursor;
    const canvas = this.screen.canvas;
    if (!c || !canvas.width) return void (dot.hidden = true);
    dot.hidden = false;
    dot.style.left = `${(c[0] * canvas.clientWidth) / canvas.width}px`;
    dot.style.top = `${(c[1] * canvas.clientHeight) / canvas.height}px`;
  }

  private async sendPassword(password: string): Promise<void> {
    if (!this.pc || this.state !== 'auth') return;
    const h = this.hello ?? {};
    const p = await proof(password, String(h.salt ?? ''), String(h.nonce ?? ''));
    if (this.state === 'auth') this.send({ t: 'auth', proof: p }, true);
  }

  private send(m: Json, always = false): void {
    if (!this.ctl || this.ctl.readyState !== 'open') return;
    if (this.state !== 'active' && !always) return;
    this.ctl.send(JSON.stringify(m));
  }

  private input(m: Json): void {
    if (this.control) this.send(m);
  }

  private bindInput(canvas: HTMLCanvasElement): void {
    canvas.addEventListener('contextmenu', (e) => e.preventDefault());
    canvas.addEventListener('mousemove', (e) => {
      const [x, y] = this.screen.at(e);
      this.input({ t: 'mouse', a: 'move', x, y });
    });
    canvas.addEventListener('mousedown', (e) => {
      e.preventDefault();
      canvas.focus();
      const [x, y] = this.screen.at(e);
      this.input({ t: 'mouse', a: 'down', b: mouseButton(e.button), x, y });
    });
    canvas.addEventListener('mouseup', (e) => {
      const [x, y] = this.screen.at(e);
      this.input({ t: 'mouse', a: 'up', b: mouseButton(e.button), x, y });
    });
    canvas.addEventListener('wheel', (e) => {
      e.preventDefault();
      const [dx, dy] = this.wheel.take(e);
      const [x, y] = this.screen.at(e);
      if (dx || dy) this.input({ t: 'mouse', a: 'wheel', dx, dy, x, y });
    }, { passive: false });
    canvas.addEventListener('keydown', (e) => {
      if (e.key === 'v' && (e.ctrlKey || e.metaKey)) return; // the paste event carries it
      e.preventDefault();
      if (e.repeat || e.isComposing) return;
      const m = keyMessage(e, 'down');
      if (!m) return;
      this.held.set(e.code || e.key, m);
      this.input(m);
    });
    canvas.addEventListener('keyup', (e) => {
      e.preventDefault();
      const down = this.held.get(e.code || e.key);
      this.held.delete(e.code || e.key);
      const m = down ? { ...down, a: 'up' as const, mods: modifiers(e) } : keyMessage(e, 'up');
      if (m) this.input(m);
    });
    canvas.addEventListener('blur', () => {
      for (const m of this.held.values()) this.input({ ...m, a: 'up' });
      this.held.clear();
    });
    // Ctrl+V: the browser hands over its clipboard first, then the V (Control is held already)
    // pastes it on the host.
    canvas.addEventListener('paste', (e) => {
      e.preventDefault();
      const data = e.clipboardData;
      const text = data?.getData('text/plain') ?? '';
      const image = text ? null : Array.from(data?.items ?? []).find(
        (item) => item.kind === 'file' && item.type.startsWith('image/'))?.getAsFile();
      void (async () => {
        if (image) await this.clipImage(image, false);
        else this.clipText(text, false);
        this.input({ t: 'key', a: 'down', k: 86, txt: 'v', mods: 2, vk: 0 });
        this.input({ t: 'key', a: 'up', k: 86, txt: 'v', mods: 2, vk: 0 });
      })();
    });
    canvas.addEventListener('dragover', (e) => e.preventDefault());
    canvas.addEventListener('drop', (e) => {
      e.preventDefault();
      if (e.dataTransfer?.files.length) this.files.add(e.dataTransfer.files);
    });
    window.addEventListener('resize', () => this.placeCursor());
  }

  private sharing(quiet: boolean): boolean {
    if (this.state !== 'active' || !$<HTMLInputElement>('clipboard').checked) return false;
    // Right after the host's content was put here, reading it back would only echo it.
    return !quiet || Date.now() >= this.clipMutedUntil;
  }

  private clipText(text: string, quiet: boolean): void {
    if (!text || !this.sharing(quiet) || Array.from(text).length > MAX_CLIP_TEXT) return;
    if ('text:' + text === this.lastClip) return;
    this.lastClip = 'text:' + text;
    this.send({ t: 'clip', kind: 'text', data: text });
  }

  // An image as the program carries it: PNG, in Base64, at most MAX_CLIP_IMAGE bytes of PNG.
  private async clipImage(image: Blob, quiet: boolean): Promise<void> {
    if (!this.sharing(quiet)) return;
    const png = await asPng(image);
    if (!png || png.byteLength > MAX_CLIP_IMAGE || !this.sharing(quiet)) return;
    const data = base64(png);
    if ('image:' + data === this.lastClip) return;
    this.lastClip = 'image:' + data;
    this.send({ t: 'clip', kind: 'image', data });
  }

  // What this page's clipboard holds: text when it offers text (also beside an image), else an
  // image. `quiet`: read without the person asking, so the mute after a received clip holds.
  private async readClipboard(quiet: boolean): Promise<void> {
    const clipboard = navigator.clipboard;
    if (clipboard && typeof clipboard.read === 'function') {
      const items = await clipboard.read();
      for (const item of items) {
        if (item.types.includes('text/plain'))
          return this.clipText(await (await item.getType('text/plain')).text(), quiet);
      }
      for (const item of items) {
        const type = item.types.find((t) => t.startsWith('image/'));
        if (type) return this.clipImage(await item.getType(type), quiet);
      }
      return;
    }
    this.clipText(await clipboard.readText(), quiet);
  }

  private async applyClip(m: Json): Promise<void> {
    if (!$<HTMLInputElement>('clipboard').checked || !navigator.clipboard) return;
    this.clipMutedUntil = Date.now() + CLIP_MUTE_MS;
    const data = typeof m.data === 'string' ? m.data : null;
    if (data === null) return;
    try {
      if (m.kind === 'text' && Array.from(data).length <= MAX_CLIP_TEXT) {
        this.lastClip = 'text:' + data;
        await navigator.clipboard.writeText(data);
      } else if (m.kind === 'image' && typeof ClipboardItem !== 'undefined') {
        const bytes = unbase64(data);
        if (!bytes || bytes.byteLength > MAX_CLIP_IMAGE) return;
        const blob = new Blob([bytes], { type: 'image/png' });
        // Only a picture that decodes goes into the clipboard.
        const bitmap = await createImageBitmap(blob).catch(() => null);
        if (!bitmap) return;
        bitmap.close();
        this.lastClip = 'image:' + data;
        await navigator.clipboard.write([new ClipboardItem({ 'image/png': blob })]);
        // The browser keeps its own encoding of the picture: that one is not sent back either.
        const back = (await navigator.clipboard.read()).find((i) => i.types.includes('image/png'));
        if (back) {
          const png = new Uint8Array(await (await back.getType('image/png')).arrayBuffer());
          this.lastClip = 'image:' + base64(png);
        }
      }
    } catch {
      // Not allowed here (no focus, no permission): the host's clipboard stays there.
    }
  }

  private async clipboardOnFocus(): Promise<void> {
    if (this.state !== 'active' || !navigator.permissions) return;
    try {
      const allowed = await navigator.permissions.query({ name: 'clipboard-read' as PermissionName });
      if (allowed.state === 'granted') await this.readClipboard(true);
    } catch {
      // This browser does not say; the button and Ctrl+V still carry the clipboard.
    }
  }

  private async sendClipboard(): Promise<void> {
    try {
      await this.readClipboard(false);
    } catch {
      this.status(tr('Браузърът не позволи четене на клипборда.'));
    }
  }

  // The temporary device goes once `after` is through, so that the goodbye leaves first and the
  // host reads the reason given, not the device's closing.
  private closeDevice(after: Promise<unknown> = Promise.resolve()): void {
    const token = this.api.token;
    if (!token) return;
    this.api.token = '';
    void after.then(() => fetch('/api/vurn/support/close', {
      method: 'POST', keepalive: true, body: '{}',
      headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token },
    })).catch(() => undefined);
  }

  // `leaving`: the page goes away, nothing here runs after this call, so both last requests leave
  // at once.
  end(reason: string, notify: boolean, leaving = false): void {
    if (this.state === 'ended' || this.state === 'idle') return;
    const wasActive = this.state === 'active';
    this.setState('ended');
    window.clearInterval(this.pollTimer);
    if (wasActive) this.send({ t: 'bye', reason }, true);
    this.files.cancelAll('connection_lost');
    const bye = notify && this.sessionId ? this.signalServer('bye', { reason }, true) : undefined;
    const pc = this.pc;
    this.pc = null;
    setTimeout(() => pc?.close(), 100);
    this.closeDevice(leaving ? undefined : bye);
    $('toolbar').hidden = true;
    $('password-form').hidden = true;
    $('dial').hidden = false;
    $('cursor').hidden = true;
    this.status(reasonText(reason));
    document.body.dataset.reason = reason;
  }
}

void load().then(() => new Viewer());
