// The column of channel groups (also of film and series groups): "All",
// the loose groups, and the groups that share a prefix gathered into
// sections that open and collapse. The active group is kept centred, and
// groups fade with their distance from it.
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import CountryFlag from '../widgets/CountryFlag.jsx';
import Icon from '../widgets/Icon.jsx';
import { countText, groupSections, numberFormat } from './liveRules.js';
import { placeFocus } from '../navigation/SpatialNavigator.js';

const countOf = (counts, id) => (counts ? (typeof counts.get === 'function' ? counts.get(id) : counts[id]) : undefined);

// Arrow right from a group goes to the channel row level with it (the
// spatial rule would pick the row nearest the group's edge, which on a long
// rail is often far from where the eye is).
function rowBeside(group) {
  const screen = group.closest('.lv, .vv') ?? document;
  const rows = screen.querySelectorAll('.lv-rows .lv-ch');
  const g = group.getBoundingClientRect();
  const centre = g.top + g.height / 2;
  let best = null;
  let bestDistance = Infinity;
  for (const row of rows) {
    const r = row.getBoundingClientRect();
    const d = Math.abs(r.top + r.height / 2 - centre);
    if (d > bestDistance) break;
    best = row;
    bestDistance = d;
  }
  return best;
}

const GroupButton = memo(function GroupButton({ entry, counts, unit, active, distance, chip, onChange }) {
  const count = countOf(counts, entry.id);
  return (
    <button
      type="button"
      className={active ? 'lv-group active' : 'lv-group'}
      title={entry.raw}
      data-focus-id={`grp:${entry.id}`}
      data-dist={distance}
      aria-current={active ? 'true' : undefined}
      onClick={() => onChange?.(entry.id)}
    >
      <CountryFlag name={entry.name} prefix={entry.prefix} />
      <span className="lv-gtx">
        <span className="lv-gn">
          <span className="lv-gname">{entry.name}</span>
          {chip && entry.prefix !== undefined ? <span className="chip">{entry.prefix}</span> : null}
        </span>
        {count !== undefined ? <span className="lv-gc">{countText(count, unit)}</span> : null}
      </span>
    </button>
  );
});

function GroupRail({
  groups,
  counts,
  total,
  value,
  onChange,
  allLabel = 'All channels',
  allIcon = 'tv',
  unit = 'channels',
}) {
  const { entries, sections, loose } = useMemo(() => groupSections(groups), [groups]);
  const [collapsed, setCollapsed] = useState(() => new Set());
  const [more, setMore] = useState(false);
  const scrollRef = useRef(null);
  const centred = useRef(false);

  const toggle = (prefix) =>
    setCollapsed((old) => {
      const next = new Set(old);
      if (next.has(prefix)) next.delete(prefix);
      else next.add(prefix);
      return next;
    });

  // The group buttons in the order they stand, for their distances from the
  // active one (the first when none is active).
  const shownSections = sections.map(({ prefix, items }) => ({
    prefix,
    items,
    shown: collapsed.has(prefix) ? items.filter((e) => e.id === value) : items,
  }));
  const order = ['all', ...loose.map((e) => e.id), ...shownSections.flatMap((sec) => sec.shown.map((e) => e.id))];
  const position = new Map(order.map((id, i) => [id, i]));
  const activeIndex = position.get(value) ?? 0;
  const distance = (id) => String(Math.min(4, Math.abs(position.get(id) - activeIndex)));

  // The active group centred in the rail's own scrolling (the page itself
  // does not move).
  useLayoutEffect(() => {
    const box = scrollRef.current;
    const active = box?.querySelector('.lv-group.active') ?? box?.querySelector('.lv-group');
    if (!active) return;
    const top = active.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop;
    const target = top - (box.clientHeight - active.offsetHeight) / 2;
    const reduced = globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
    box.scrollTo({ top: Math.max(0, target), behavior: centred.current && !reduced ? 'smooth' : 'instant' });
    centred.current = true;
  }, [value, entries, collapsed]);

  // "more" fades the rail's end while more than 4 px of it lie below.
  useEffect(() => {
    const box = scrollRef.current;
    if (!box) return undefined;
    const check = () => setMore(box.scrollHeight - box.scrollTop - box.clientHeight > 4);
    check();
    box.addEventListener('scroll', check, { passive: true });
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(check);
    observer?.observe(box);
    for (const child of box.children) observer?.observe(child);
    return () => {
      box.removeEventListener('scroll', check);
      observer?.disconnect();
    };
  }, [entries, collapsed]);

  const onKeyDown = (event) => {
    if (event.key !== 'ArrowRight' || !(event.target instanceof Element)) return;
    const row = rowBeside(event.target);
    if (!row) return;
    event.preventDefault();
    event.stopPropagation();
    placeFocus(row);
    row.scrollIntoView({ block: 'nearest' });
  };

  const button = (entry, chip) => (
    <GroupButton
      key={entry.id}
      entry={entry}
      counts={counts}
      unit={unit}
      active={entry.id === value}
      distance={distance(entry.id)}
      chip={chip}
      onChange={onChange}
    />
  );

  return (
    <nav className="lv-groups glass" aria-label="Channel groups" onKeyDown={onKeyDown}>
      <div className={more ? 'lv-scroll more' : 'lv-scroll'} ref={scrollRef}>
        <div className="lv-title">
          <span>Groups</span>
          <span>{numberFormat.format(entries.length)}</span>
        </div>
        <button
          type="button"
          className={value === 'all' ? 'lv-group active' : 'lv-group'}
          data-focus-id="grp:all"
          data-dist={distance('all')}
          aria-current={value === 'all' ? 'true' : undefined}
          onClick={() => onChange?.('all')}
        >
          <span className="lv-flag all" aria-hidden="true">
            <Icon name={allIcon} size={16} />
          </span>
          <span className="lv-gtx">
            <span className="lv-gn">
              <span className="lv-gname">{allLabel}</span>
            </span>
            {total !== undefined && total !== null ? (
              <span className="lv-gc">
                {numberFormat.format(total)} {unit}
              </span>
            ) : null}
          </span>
        </button>
        {loose.map((entry) => button(entry, true))}
        {shownSections.map(({ prefix, items, shown }) => {
          const open = !collapsed.has(prefix);
          return (
            <div key={prefix} role="group" aria-label={`${prefix} groups`} className="lv-gsection">
              <button
                type="button"
                className="lv-gsec"
                data-focus-id={`gsec:${prefix}`}
                aria-expanded={open}
                onClick={() => toggle(prefix)}
              >
                <b>{prefix}</b>
                <span className="rule" />
                <Icon name="down" size={16} />
                <span className="n">{numberFormat.format(items.length)}</span>
              </button>
              {shown.map((entry) => button(entry, false))}
            </div>
          );
        })}
      </div>
    </nav>
  );
}

export default memo(GroupRail);
