// The message list: every row up to 50 items, a virtualised list above,
// following the end while the person is within 48 px of it, and "Jump to
// latest" once they scroll away during a reply. Scrolls to the end are
// coalesced into one per animation frame. Near the top, the chat's older
// messages are asked for and put above without moving what is in view.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { useSignalEffect } from "@preact/signals";
import { useVirtualizer } from "../components/virtualizer.js";
import { chatText as t } from "../strings/tables/chat.js";
import { MessageRow, StreamingEntry } from "./message-row.jsx";
import { menuState, detailsId, reportId } from "./menu-state.js";
import { Later } from "../shell/later.jsx";
import { screenBarCollapsed } from "../state/layout.js";
import { ComparePanel } from "./compare-panel.jsx";
import { compareStore, followUps } from "./chat-app.js";

export const VIRTUAL_ABOVE = 50;
export const ESTIMATED_ROW = 160;
export const OVERSCAN = 6;
export const NEAR_END = 48;
export const EARLIER_AT = 600;

const rowSize = () => ESTIMATED_ROW;

function FollowUpChips({ messages, streaming }) {
  const f = followUps();
  const questions = f.shownFor(messages, streaming);
  if (!questions) return null;
  return (
    <div class="follow-up-chips" role="group" aria-label={t.followUpsLabel} data-testid="follow-up-chips">
      {questions.map((q) => (
        <button type="button" key={q} class="btn btn-secondary btn-small follow-up-chip" dir="auto" onClick={() => f.choose(q)}>{q}</button>
      ))}
    </div>
  );
}

// The message menu and its sheets come with the later code; one opened
// before it is in asks for it and shows once it is.
function MenuSheets({ store, note, modelName }) {
  return (
    <>
      <Later name="MessageMenu" wanted={menuState.value !== null} store={store} note={note} />
      <Later name="MessageDetails" wanted={detailsId.value !== null} store={store} note={note} modelName={modelName} />
      <Later name="ReportSheet" wanted={reportId.value !== null} store={store} modelName={modelName} />
    </>
  );
}

export function MessageList({ store, modelName, onCopied, copyNote }) {
  const scroller = useRef(null);
  const follow = useRef({ stick: true, last: 0, written: -1, touch: null, frame: 0, heightBefore: null });
  const [jump, setJump] = useState(false);
  const messages = store.visibleMessages.value;
  const comparison = store.comparison.value;
  const record = store.activeReply.value;
  const streaming = !!record && record.threadId === store.openThreadId.value;
  const count = messages.length + (streaming ? 1 : 0);
  const virtual = useVirtualizer(count > VIRTUAL_ABOVE, count,
    { getScrollElement: () => scroller.current, estimateSize: rowSize, overscan: OVERSCAN });

  const toEnd = () => {
    const el = scroller.current;
    if (!el) return;
    if (virtual && count > 0) virtual.scrollToIndex(count - 1, { align: "end" });
    el.scrollTop = el.scrollHeight;
    follow.current.written = el.scrollTop;
    follow.current.last = el.scrollTop;
  };
  const schedule = () => {
    const f = follow.current;
    if (!f.stick || f.touch !== null || f.frame) return;
    f.frame = requestAnimationFrame(() => {
      f.frame = 0;
      toEnd();
    });
  };
  useEffect(() => () => cancelAnimationFrame(follow.current.frame), []);
  useLayoutEffect(schedule, [count]);
  // The live text moves the list; reasoning alone does not (thought
  // blocks start closed).
  useSignalEffect(() => {
    const r = store.activeReply.value;
    if (r) void r.stream.state.value.text;
    schedule();
  });
  useEffect(() => {
    if (!streaming) setJump(false);
  }, [streaming]);

  // Older rows went in above: the rows in view stay where they were.
  const firstId = messages.length ? messages[0].id : null;
  useLayoutEffect(() => {
    const f = follow.current;
    const el = scroller.current;
    if (f.heightBefore === null || !el) return;
    el.scrollTop += el.scrollHeight - f.heightBefore;
    f.last = el.scrollTop;
    f.heightBefore = null;
  }, [firstId]);

  const onScroll = () => {
    const el = scroller.current;
    const f = follow.current;
    const pos = el.scrollTop;
    if (pos < EARLIER_AT && store.earlierFrom?.peek() && f.heightBefore === null) {
      f.heightBefore = el.scrollHeight;
      store.loadEarlier().then((added) => { if (!added) f.heightBefore = null; });
    }
    const fromEnd = el.scrollHeight - el.clientHeight - pos;
    screenBarCollapsed.value = pos > 24;
    if (pos < f.last - 1 && fromEnd > 1) {
      f.stick = false;
      f.last = pos;
      setJump(true);
      return;
    }
    if (pos === f.written && fromEnd > 1) {
      schedule();
      return;
    }
    f.last = pos;
    f.stick = fromEnd <= NEAR_END;
    setJump(!f.stick);
  };
  const onWheel = (e) => {
    const el = scroller.current;
    // A list that fits has nothing below to jump to.
    if (e.deltaY < 0 && el && el.scrollHeight - el.clientHeight > NEAR_END) {
      follow.current.stick = false;
      setJump(true);
    }
  };
  const onTouchStart = (e) => { follow.current.touch = e.touches[0]?.clientY ?? 0; };
  const onTouchMove = (e) => {
    const y = e.touches[0]?.clientY ?? 0;
    if (follow.current.touch !== null && y - follow.current.touch > 4) follow.current.stick = false;
  };
  const onTouchEnd = () => {
    follow.current.touch = null;
    const el = scroller.current;
    if (el && el.scrollHeight - el.clientHeight - el.scrollTop <= NEAR_END) setJump(false);
  };
  const jumpToLatest = () => {
    const f = follow.current;
    cancelAnimationFrame(f.frame);
    f.frame = 0;
    f.stick = true;
    setJump(false);
    toEnd();
    schedule();
  };

  const latestIndex = !streaming && messages.length && messages[messages.length - 1].role === "assistant" ? messages.length - 1 : -1;
  const switchedTo = (index) => {
    const next = messages[index + 1];
    return next?.role === "assistant" && next.switchedFrom && next.modelRef ? next.modelRef : null;
  };
  const lastUser = messages.findLastIndex((m) => m.role === "user");
  const item = (index) =>
    index < messages.length ? (
      <MessageRow m={messages[index]} store={store} latest={index === latestIndex} onCopied={onCopied} modelName={modelName}
        switchedTo={messages[index].role === "user" ? switchedTo(index) : null}
        live={streaming && index === lastUser && index === messages.length - 1 ? record : null} />
    ) : (
      <StreamingEntry store={store} record={record} modelName={modelName} />
    );

  return (
    <div class="message-list" data-testid="message-list" ref={scroller} onScroll={onScroll} onWheel={onWheel}
      onTouchStart={onTouchStart} onTouchMove={onTouchMove} onTouchEnd={onTouchEnd}
      data-virtual={virtual ? "true" : "false"} data-count={count}>
      <div role="log" aria-label={t.conversation} aria-relevant="additions" class="message-log">
        {virtual ? (
          <div class="virtual-spacer" style={{ height: `${virtual.getTotalSize()}px`, position: "relative" }}>
            {virtual.getVirtualItems().map((v) => (
              <div key={v.key} data-index={v.index} ref={virtual.measureElement} class="virtual-row"
                style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${v.start}px)` }}>
                {item(v.index)}
              </div>
            ))}
          </div>
        ) : (
          Array.from({ length: count }, (_, i) => <div class="plain-row" key={i < messages.length ? messages[i].id : "live"}>{item(i)}</div>)
        )}
        {comparison && comparison.threadId === store.openThreadId.value ? <ComparePanel comparison={comparison} compare={compareStore()} /> : null}
        <FollowUpChips messages={messages} streaming={streaming} />
      </div>
      <p class="copy-note muted small" data-testid="copy-note" role="status" aria-live="polite">{copyNote}</p>
      <MenuSheets store={store} note={onCopied} modelName={modelName} />
      {jump && streaming ? (
        <button type="button" class="btn btn-secondary jump-latest" data-testid="jump-latest" onClick={jumpToLatest}>{t.jumpToLatest}</button>
      ) : null}
    </div>
  );
}
