import './styles.css';

// The desktop shell injects this bridge into the page before any script runs.
interface Bridge {
  invoke(command: string, args: Record<string, unknown>, options?: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    __TESSELIN__: Bridge;
  }
}

interface StatusView {
  signedIn: boolean;
  walletAddress: string | null;
  tier: string | null;
  points: number;
  jobsDone: number;
  rank: number | null;
  paused: boolean;
}

interface LeaderRow {
  rank: number;
  walletAddress: string;
  points: number;
  jobsDone: number;
}

const DASH = '\u2014';
const ELLIPSIS = '\u2026';
const REFRESH_MS = 3000;

export function invoke<T>(
  command: string,
  args: Record<string, unknown> = {},
  options?: unknown,
): Promise<T> {
  return window.__TESSELIN__.invoke(command, args, options) as Promise<T>;
}

function byId<T extends HTMLElement>(id: string): T {
  return document.getElementById(id) as T;
}

const auth = byId<HTMLElement>('auth');
const stats = byId<HTMLElement>('stats');
const signin = byId<HTMLButtonElement>('signin');
const stateLine = byId<HTMLElement>('state-line');
const statusBadge = byId<HTMLElement>('status-badge');
const wallet = byId<HTMLElement>('wallet');
const tier = byId<HTMLElement>('tier');
const points = byId<HTMLElement>('points');
const jobs = byId<HTMLElement>('jobs');
const rank = byId<HTMLElement>('rank');
const pause = byId<HTMLButtonElement>('pause');
const leaderboard = byId<HTMLOListElement>('leaderboard');

function shortWallet(address: string): string {
  const head = address.length < 6 ? address : address.slice(0, 6);
  const tail = address.length < 4 ? address : address.slice(-4);
  return `${head}${ELLIPSIS}${tail}`;
}

async function refresh(): Promise<void> {
  let s: StatusView;
  try {
    s = await invoke<StatusView>('get_status');
  } catch (e) {
    console.error('get_status failed', e);
    return;
  }

  if (!s.signedIn) {
    auth.classList.remove('hidden');
    stats.classList.add('hidden');
    stateLine.textContent = 'Signed out';
    return;
  }

  auth.classList.add('hidden');
  stats.classList.remove('hidden');
  statusBadge.textContent = s.paused ? 'Paused' : 'Earning';
  statusBadge.className = s.paused ? 'paused' : 'earning';
  wallet.textContent = s.walletAddress ?? DASH;
  tier.textContent = s.tier ?? DASH;
  points.textContent = String(s.points);
  jobs.textContent = String(s.jobsDone);
  rank.textContent = s.rank == null ? DASH : `#${s.rank}`;
  pause.textContent = s.paused ? 'Resume' : 'Pause';
}

async function loadLeaderboard(): Promise<void> {
  let rows: LeaderRow[];
  try {
    rows = await invoke<LeaderRow[]>('get_leaderboard');
  } catch (e) {
    console.error('get_leaderboard failed', e);
    return;
  }

  leaderboard.innerHTML = '';
  for (const r of rows) {
    const li = document.createElement('li');
    li.textContent = `#${r.rank} ${shortWallet(r.walletAddress)} ${DASH} ${r.points} pts (${r.jobsDone} jobs)`;
    leaderboard.appendChild(li);
  }
}

async function onSignIn(): Promise<void> {
  signin.disabled = true;
  signin.textContent = `Signing in${ELLIPSIS}`;
  try {
    await invoke('login');
  } catch (e) {
    stateLine.textContent = `Sign-in failed: ${String(e)}`;
    signin.disabled = false;
    signin.textContent = 'Sign in with Google';
    return;
  }
  // The button stays pending; the signed-in view hides it.
  await refresh();
}

async function onPause(): Promise<void> {
  try {
    const paused = await invoke<boolean>('toggle_pause');
    pause.textContent = paused === true ? 'Resume' : 'Pause';
  } catch (e) {
    console.error('toggle_pause failed', e);
  }
  await refresh();
}

signin.addEventListener('click', () => void onSignIn());
pause.addEventListener('click', () => void onPause());

void refresh();
void loadLeaderboard();
setInterval(() => {
  void refresh();
  void loadLeaderboard();
}, REFRESH_MS);
