import { table } from "../language.js";
import english from "../en/onboarding.js";

export const onboardingText = table(english, "onboarding");
