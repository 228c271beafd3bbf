// The page's frame. Static markup only: every text from outside is set later as text.
const LAYOUT = `
<main id="main" data-desktop-edition="standard">
  <header class="header" id="header">
    <div class="brand"><img src="/icon.svg" alt="" width="20" height="20"><span>Kestrune</span></div>
    <div class="tabs" id="page-tabs" role="tablist" aria-label="Pages" hidden>
      <button type="button" role="tab" id="tab-usage" data-panel="usage" aria-selected="true" aria-controls="panel-usage">Usage</button>
      <button type="button" role="tab" id="tab-guardrails" data-panel="guardrails" aria-selected="false" aria-controls="panel-guardrails" tabindex="-1">Guardrails</button>
      <button type="button" role="tab" id="tab-posture" data-panel="posture" aria-selected="false" aria-controls="panel-posture" tabindex="-1">Posture</button>
    </div>
    <div class="header-actions">
      <button type="button" class="alerts-button" id="alerts-button" hidden>Alerts</button>
      <span class="update-notice" id="update-notice" role="status" hidden></span>
      <button type="button" class="status-button" id="status-button" aria-haspopup="dialog" aria-expanded="false" hidden>
        <span class="status-dot" id="status-dot"></span><span id="status-label">Checking sensor…</span>
      </button>
    </div>
  </header>
  <p class="update-guidance" id="update-guidance" hidden></p>
  <details class="cloud-card" id="cloud-card" hidden>
    <summary id="cloud-summary">Cloud protection</summary>
    <p class="cloud-text" id="cloud-text"></p>
  </details>
  <p class="notice" id="notice" role="status" hidden></p>
  <section class="panel" id="panel-usage" role="tabpanel" aria-labelledby="tab-usage" hidden></section>
  <section class="panel" id="panel-guardrails" role="tabpanel" aria-labelledby="tab-guardrails" hidden></section>
  <section class="panel" id="panel-posture" role="tabpanel" aria-labelledby="tab-posture" hidden></section>
  <section class="health-card" id="health-card" aria-labelledby="health-title">
    <div class="health-head" id="health-head">
      <span class="health-dot" id="health-dot"></span>
      <div class="health-text">
        <h1 class="health-title" id="health-title">Checking sensor…</h1>
        <p class="health-description" id="health-description"></p>
      </div>
      <button type="button" class="icon-button" id="health-close" aria-label="Close sensor status" hidden></button>
    </div>
    <section class="rejected" id="rejected-reports" hidden>
      <p id="rejected-summary"></p>
      <p id="rejected-last"></p>
      <h2 class="subheading">Affected running sessions</h2>
      <ul class="clients" id="rejected-clients"></ul>
    </section>
    <p class="dashboard-error" id="dashboard-error" role="alert" hidden></p>
    <p class="guidance" id="collection-guidance" hidden></p>
    <div class="error-box" id="error-box" role="alert" hidden></div>
    <details class="sensor-details" id="sensor-details" hidden>
      <summary>Sensor details</summary>
      <dl class="facts" id="facts">
        <div><dt>Sensor</dt><dd id="fact-sensor">Unknown</dd></div>
        <div><dt>Server</dt><dd id="fact-server">Unknown</dd></div>
        <div><dt>Configured agents</dt><dd id="fact-agents">Unknown</dd></div>
      </dl>
      <dl class="counters" id="counters">
        <div><dt id="counter-label-0">Records received</dt><dd id="counter-0">N/A</dd></div>
        <div><dt id="counter-label-1">Records forwarded</dt><dd id="counter-1">N/A</dd></div>
        <div><dt id="counter-label-2">Queued exports</dt><dd id="counter-2">N/A</dd></div>
        <div><dt id="counter-label-3">Queued activity</dt><dd id="counter-3">N/A</dd></div>
      </dl>
      <p class="counter-note" id="counter-note"></p>
    </details>
    <div class="dashboard-row" id="dashboard-row" hidden>
      <a id="dashboard-link" href="#" target="_blank" rel="noreferrer" title="Open dashboard in your browser">Open dashboard</a>
    </div>
    <div class="retry-row" id="retry-row" hidden>
      <button type="button" class="button" id="retry-button">Retry status</button>
    </div>
    <div class="removal" id="removal-details" hidden></div>
    <div class="credits" id="credits-panel" hidden></div>
    <div class="google-signin" id="google-signin" hidden></div>
  </section>
  <section class="setup-choices" id="setup-choices" hidden></section>
  <section class="connect-card" id="connect-card" hidden></section>
  <footer class="footer" id="footer">
    <button type="button" class="link-button" id="settings-button">Settings</button>
    <button type="button" class="link-button" id="uninstall-button" hidden>Uninstall</button>
    <button type="button" class="link-button" id="check-updates-button" title="Check for a new version of Kestrune without leaving the app.">Check updates</button>
    <button type="button" class="link-button" id="about-button">About</button>
    <span class="build-line" id="build-line"></span>
  </footer>
</main>`;

export function buildLayout(app) {
  app.innerHTML = LAYOUT;
}
