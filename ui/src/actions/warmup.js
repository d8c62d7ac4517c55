// The folder-access warm-up: asks the console to touch Desktop, Documents and Downloads once, so
// the system's access prompts come up while someone sits at this computer. While a prompt is
// pending the answer is polled.
import { WARMUP_ERRORS, WARMUP_FOLDERS } from '../format.js';
import { invoke } from '../shell.js';
import { store } from '../store.js';
import { showToast } from './toast.js';

const POLL_MS = 5000;
const POLL_MAX_TICKS = 24;

// Handles of running work, not panel state.
let pollTimer = null;
let running = null;

export function stopWarmupPoll() {
  if (pollTimer !== null) {
    clearInterval(pollTimer);
    pollTimer = null;
  }
}

function startWarmupPoll() {
  stopWarmupPoll();
  store.set({ warmupPollTicks: 0 });
  pollTimer = setInterval(() => {
    const ticks = store.get().warmupPollTicks + 1;
    store.set({ warmupPollTicks: ticks });
    if (ticks > POLL_MAX_TICKS) {
      stopWarmupPoll();
      return;
    }
    warmUpFolderAccess({ fromPoll: true });
  }, POLL_MS);
}

async function runWarmup({ silent, manual, fromPoll }) {
  if (!fromPoll) stopWarmupPoll();
  let answer;
  try {
    answer = await invoke('daemon_tcc_warmup', {});
  } catch (error) {
    stopWarmupPoll();
    if (manual) showToast(`预热失败：${String(error)}`);
    return;
  }
  if (silent && answer?.error) return;
  store.set({ warmupAnswer: answer ?? {} });

  const domains = answer?.domains ?? {};
  if (WARMUP_FOLDERS.some(([key]) => domains[key] === 'pending')) {
    if (fromPoll) return;
    startWarmupPoll();
    showToast('macOS 正在询问文件夹访问权限：请在系统弹窗点「允许」');
    return;
  }

  stopWarmupPoll();
  if (answer?.ok === true) {
    if (manual) showToast('桌面 / 文稿 / 下载均已授权，手机远程建项目不再弹窗');
  } else if (!fromPoll && answer?.error) {
    showToast(answer.hint || WARMUP_ERRORS[answer.error] || '预热未完成');
  }
}

// A run in flight is shared: a second caller gets the first run, with the first run's options.
export function warmUpFolderAccess({ silent = false, manual = false, fromPoll = false } = {}) {
  if (running) return running;
  const request = runWarmup({ silent, manual, fromPoll });
  running = request;
  const clear = () => {
    if (running === request) running = null;
  };
  request.then(clear, clear);
  return request;
}

export async function warmUpFromButton() {
  store.set({ warmupButtonBusy: true });
  try {
    await warmUpFolderAccess({ manual: true });
  } finally {
    store.set({ warmupButtonBusy: false });
  }
}
