// The app root: decides between the full-window screens. Until the lock and
// start-up state can be read it shows the starting screen.
import { StartingScreen } from "../shell/starting.jsx";

export function AppRoot() {
  return <StartingScreen />;
}
