export default {
  "title": "回复预设",
  "none": "预设：无",
  "chip": "预设：{name}",
  "choose": "回复预设 {name}",
  "edit": "编辑预设 {name}",
  "newPreset": "新建预设…",
  "name": "预设名称",
  "instruction": "指令",
  "hint": "下一次回复的额外指令，保存在此设备上。",
  "save": "保存预设",
  "delete": "删除预设",
  "refused": "预设需要名称和指令。"
};
