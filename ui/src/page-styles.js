// Every style sheet of the page, in the order of the one sheet the build
// writes: imported first, so the order stays as it is whichever of the
// modules that import a sheet comes with the shell or with the later code
// (a rule of one sheet can depend on coming after a rule of another).
import "@fontsource-variable/source-sans-3/wght.css";
import "./character/character.css";
import "./components/controls.css";
import "./components/settings-blocks.css";
import "./components/modal.css";
import "./settings/developer-keys.css";
import "./render/prose.css";
import "./components/date-field.css";
import "./images/pictures.css";
import "./models/model-settings.css";
import "./models/models.css";
import "./voice/voice.css";
import "./prompts/prompts.css";
import "./agent/agent.css";
import "./chat/chat.css";
import "./ledger/ledger.css";
import "./people/people.css";
import "./memory/memory.css";
import "./network/network.css";
import "./schedules/schedules.css";
import "./skills/skills.css";
import "./assistants/assistants.css";
import "./servers/servers.css";
import "./extensions/extensions.css";
import "./backup/backup.css";
import "./tools/tools.css";
import "./onboarding/onboarding.css";
import "./settings/performance.css";
import "./link/link.css";
import "./settings/chat-preview.css";
import "./settings/settings.css";
import "./today/today.css";
import "./palette/palette.css";
import "./shell/shell.css";
import "./quick-ask/quick-ask.css";
import "./styles.css";
