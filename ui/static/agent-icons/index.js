// The agent icon catalogue: agent product identifiers to icon file names below
// /agent-icons/. The page script bundles this same module.
export const AGENT_ICON_FILES = Object.freeze({
  'codex-cli': 'codex.png',
  codex: 'codex.png',
  'claude-code': 'claude-code.png',
  claude_code: 'claude-code.png',
  cowork: 'claude-code.png',
  'claude-ai': 'claude-code.png',
  'gemini-cli': 'gemini-cli.png',
  'copilot-cli': 'github-copilot.png',
  'github-copilot': 'github-copilot.png',
  copilot: 'github-copilot.png',
  cursor: 'cursor.png',
  antigravity: 'antigravity.svg',
  opencode: 'opencode.png',
  'hermes-agent': 'hermes.png',
  hermes: 'hermes.png',
  aider: 'aider.png',
  windsurf: 'windsurf.svg',
  workbuddy: 'workbuddy.svg',
});

// The image path of an agent's icon, or undefined for an identifier not in the catalogue.
export function agentIcon(id) {
  return Object.hasOwn(AGENT_ICON_FILES, id) ? '/agent-icons/' + AGENT_ICON_FILES[id] : undefined;
}
