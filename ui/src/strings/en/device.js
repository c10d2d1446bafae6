// Device phrases, English.
export default {
  thisComputer: "this computer", thisIPhone: "this iPhone", thisIPad: "this iPad", thisPhone: "this phone",
  thisTablet: "this tablet", thisMac: "this Mac", thisPc: "this PC",
  yourComputer: "your computer", yourIPhone: "your iPhone", yourIPad: "your iPad", yourPhone: "your phone",
  yourTablet: "your tablet",
  theComputer: "the computer", theIPhone: "the iPhone", theIPad: "the iPad", thePhone: "the phone",
  theTablet: "the tablet",
  nounComputer: "computer", nounIPhone: "iPhone", nounIPad: "iPad", nounPhone: "phone", nounTablet: "tablet",
  possessive: "{device}'s",
};
