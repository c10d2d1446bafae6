// The one section the frame shows, by id. A section still to be built says
// so under its title rather than showing controls that do nothing.
import { settingsText as t } from "../strings/tables.js";
import { SettingsGroup } from "../components/settings-blocks.jsx";
import { ServersSection } from "../servers/servers-section.jsx";
import { PrivacySection } from "./privacy-section.jsx";
import { RecoverySection } from "./recovery-section.jsx";
import { AppLockSection } from "./applock-section.jsx";
import { DeveloperSection } from "./developer-section.jsx";
import { GeneralSection, AppearanceSection, ChatSection } from "./basic-sections.jsx";
import { feedbackHandoff } from "../chat/message-menu.jsx";

function NotBuilt({ section, children }) {
  return (
    <SettingsGroup id={section} title={t.sections[section]} page plain>
      <p class="muted" data-testid="settings-not-built">{t.notBuilt}</p>
      {children}
    </SettingsGroup>
  );
}

export function SectionPane({ section }) {
  if (section === "cloud") return <ServersSection />;
  if (section === "privacy") return <PrivacySection />;
  if (section === "recovery") return <RecoverySection />;
  if (section === "applock") return <AppLockSection />;
  if (section === "general") return <GeneralSection />;
  if (section === "appearance") return <AppearanceSection />;
  if (section === "chat") return <ChatSection />;
  if (section === "developer") return <DeveloperSection />;
  if (section === "feedback") {
    return (
      <NotBuilt section="feedback">
        {feedbackHandoff.value ? <p data-testid="feedback-draft" data-task={feedbackHandoff.value.task} dir="auto">{feedbackHandoff.value.line}</p> : null}
      </NotBuilt>
    );
  }
  return <NotBuilt section={section} />;
}
