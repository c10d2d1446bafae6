// The one section the frame shows, by id.
import { settingsText as t } from "../strings/tables/settings.js";
import { SettingsGroup } from "../components/settings-blocks.jsx";
import { ServersSection } from "../servers/servers-section.jsx";
import { ToolServersSection } from "../extensions/tool-servers-section.jsx";
import { ApisSection } from "../extensions/apis-section.jsx";
import { BackupSection } from "../backup/backup-section.jsx";
import { PrivacySection } from "./privacy-section.jsx";
import { RecoverySection } from "./recovery-section.jsx";
import { AdvancedSection } from "./advanced-section.jsx";
import { ShortcutsSection } from "./shortcuts-section.jsx";
import { AppLockSection } from "./applock-section.jsx";
import { DeveloperSection } from "./developer-section.jsx";
import { AboutSection } from "./about-section.jsx";
import { EngineSection } from "./engine-section.jsx";
import { PerformanceSection } from "./performance-section.jsx";
import { FeedbackNote } from "./feedback-note.jsx";
import { HelpSection } from "./help-section.jsx";
import { DevicesSection } from "../link/devices-section.jsx";
import { VoiceSection } from "./voice-section.jsx";
import { PersonalizeSection, PermissionsSection } from "./personalize-section.jsx";
import { helpAboutText } from "../strings/tables/help-about.js";
import { GeneralSection, AppearanceSection, ChatSection } from "./basic-sections.jsx";
import { ReceiptSection } from "../network/network-screen.jsx";
import { readDeveloperAhead } from "./developer-section.jsx";
import { readToolLogAhead } from "../tools/tool-log-section.jsx";
import { readWebhooksAhead } from "../extensions/webhooks-block.jsx";
import { modelsStore } from "../models/stores.js";

// What the sections below read from the app, asked for once when the
// settings screen has drawn: a section opened later draws the answers in
// its own first frame, and its read on opening redraws only a change.
export function readSectionsAhead() {
  readDeveloperAhead();
  readToolLogAhead();
  readWebhooksAhead();
  if (modelsStore().installed.peek().state === "idle") modelsStore().loadInstalled();
}

export function SectionPane({ section }) {
  if (section === "cloud") return <ServersSection />;
  if (section === "tools") return <ToolServersSection />;
  if (section === "apis") return <ApisSection />;
  if (section === "export") return <BackupSection />;
  if (section === "privacy") return <PrivacySection />;
  if (section === "recovery") return <RecoverySection />;
  if (section === "advanced") return <AdvancedSection />;
  if (section === "shortcuts") return <ShortcutsSection />;
  if (section === "applock") return <AppLockSection />;
  if (section === "general") return <GeneralSection />;
  if (section === "appearance") return <AppearanceSection />;
  if (section === "chat") return <ChatSection />;
  if (section === "developer") return <DeveloperSection />;
  if (section === "about") return <AboutSection />;
  if (section === "models") return <EngineSection />;
  if (section === "performance") return <PerformanceSection />;
  if (section === "help") return <HelpSection />;
  if (section === "devices") return <DevicesSection />;
  if (section === "voice") return <VoiceSection />;
  if (section === "personalize") return <PersonalizeSection />;
  if (section === "permissions") return <PermissionsSection />;
  if (section === "receipt") return <ReceiptSection />;
  if (section === "feedback") {
    return (
      <SettingsGroup id={section} title={t.sections[section]} lead={helpAboutText.feedbackLead} page plain>
        <FeedbackNote />
      </SettingsGroup>
    );
  }
  return null;
}
