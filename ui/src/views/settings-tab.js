// Settings tab: the preference switches, the telemetry switch, the provider list with its
// consent notice, and the privacy card (macOS only) with the folder-access warm-up.
import { byId, setShown } from '../dom.js';
import { escapeHtml, text, warmupLine } from '../format.js';
import { firstReadDone, providerConsentNeeded } from '../selectors.js';
import { PREFERENCES } from '../preferences.js';
import { drawOnChange } from './draw.js';

const SOURCE_BADGES = {
  shell: '终端环境',
  'cc-switch': 'cc-switch',
  'claude-settings': 'Claude 配置',
};

const NO_PROVIDERS_TEXT =
  '未检测到模型接入配置。在终端用 ANTHROPIC_BASE_URL/AUTH_TOKEN 方式（或 cc-switch）配置后，重连一次即可自动识别。';

function providerBlock(provider) {
  const source = text(provider.source);
  const badges = [];
  if (provider.isDefault) badges.push('<span class="badge default">默认</span>');
  badges.push(`<span class="badge">${escapeHtml(SOURCE_BADGES[source] ?? source)}</span>`);
  return (
    `<div class="provider-row"><b>${escapeHtml(provider.label)}</b> ${badges.join(' ')}<br>` +
    `<code>${escapeHtml(provider.host)}</code> · ${escapeHtml(provider.model || '默认模型')} · ` +
    `<code>${escapeHtml(provider.tokenPreview)}</code></div>`
  );
}

let providersMarkup = null; // what the list was last given

function drawProviders(s) {
  const config = s.consoleConfig;
  setShown('provider-auth', providerConsentNeeded(s));
  setShown('claude-missing', Boolean(config) && config.claudePath === null);
  const providers = Array.isArray(config?.providers) ? config.providers : [];
  const markup =
    providers.length === 0
      ? `<div class="muted">${escapeHtml(NO_PROVIDERS_TEXT)}</div>`
      : providers.map((provider) => providerBlock(provider ?? {})).join('');
  if (markup === providersMarkup) return;
  providersMarkup = markup;
  byId('provider-list').innerHTML = markup;
}

export function mountSettingsTab(
  store,
  { changeAppSetting, changeTelemetry, requestConsent, warmUp, openFdaSettings },
) {
  drawOnChange(store, (s) => [s.appSettings], ({ appSettings }) => {
    for (const { key, id } of PREFERENCES) {
      if (typeof appSettings?.[key] === 'boolean') byId(id).checked = appSettings[key];
    }
  });
  drawOnChange(store, (s) => [s.statusHost], ({ statusHost }) => {
    for (const { withoutStatusHost: note } of PREFERENCES) {
      if (note) setShown(note.id, statusHost === false);
    }
  });
  drawOnChange(store, (s) => [s.telemetryOn], ({ telemetryOn }) => {
    byId('telemetry-toggle').checked = telemetryOn;
  });
  drawOnChange(store, (s) => [firstReadDone(s), s.consoleConfig], drawProviders);
  drawOnChange(store, (s) => [s.consentButtonBusy], ({ consentButtonBusy: busy }) => {
    const button = byId('provider-auth-btn');
    button.disabled = busy;
    button.textContent = busy ? '等待系统授权…（请在系统弹窗点「允许」）' : '授权读取更多配置…';
  });
  drawOnChange(store, (s) => [s.warmupButtonBusy], ({ warmupButtonBusy: busy }) => {
    const button = byId('tcc-warmup-btn');
    button.disabled = busy;
    button.textContent = busy ? '正在预热…（如出现系统弹窗请点「允许」）' : '预热文件夹访问授权';
  });
  drawOnChange(store, (s) => [s.warmupAnswer], ({ warmupAnswer }) => {
    setShown('tcc-warmup-state', warmupAnswer !== null);
    if (warmupAnswer !== null) byId('tcc-warmup-state').textContent = warmupLine(warmupAnswer);
  });
  // The privacy card concerns macOS permissions only.
  drawOnChange(store, (s) => [s.platform], ({ platform }) => {
    setShown('fda-card', Boolean(platform?.mac));
  });

  for (const { key, id } of PREFERENCES) {
    byId(id).addEventListener('change', () => changeAppSetting(key, byId(id).checked));
  }
  byId('telemetry-toggle').addEventListener('change', () =>
    changeTelemetry(byId('telemetry-toggle').checked),
  );
  byId('provider-auth-btn').addEventListener('click', () => requestConsent());
  byId('tcc-warmup-btn').addEventListener('click', () => warmUp());
  byId('fda-open').addEventListener('click', () => openFdaSettings());
}
