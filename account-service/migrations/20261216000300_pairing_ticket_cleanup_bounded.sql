-- The clean-up again, so that its cost stays the same however many rows the table keeps:
-- * it deletes the oldest expired tickets in batches through the expires_at index, reading the
--   retention first instead of joining the settings (whose row count the planner never knew,
--   which made it switch just-in-time compilation on for a one-row join);
-- * JIT is off inside it whatever the session says;
-- * rows another clean-up is deleting at that moment are skipped, not waited for;
-- * an insert sweeps at most a small batch, and only when it inserted a row; a timer (pg_cron on
--   the hosted backend, a timer in the local service) calls the whole clean-up.

-- Deletes up to `batch` of the tickets that expired more than the retention ago, oldest first.
create function private.delete_expired_pairing_tickets_batch(batch integer) returns integer
  language plpgsql volatile security definer
  set search_path = pg_catalog, pg_temp
  set jit = off
  as $$
declare
  cutoff timestamptz;
  gone integer;
begin
  select clock_timestamp() - s.retention into cutoff from private.pairing_settings as s;
  delete from public.pairing_tickets as t
   where t.id = any (array(
           select x.id
             from public.pairing_tickets as x
            where x.expires_at < cutoff
            order by x.expires_at
            limit batch
              for update skip locked));
  get diagnostics gone = row_count;
  return gone;
end
$$;
revoke all on function private.delete_expired_pairing_tickets_batch(integer) from public;

-- Every ticket past the retention, in batches; for timers. Returns how many went. Each batch
-- starts where the last one ended: the index entries of rows deleted earlier in the same
-- transaction stay until vacuum, and walking past them again would make a large backlog cost
-- the square of its size.
create or replace function private.delete_expired_pairing_tickets() returns integer
  language plpgsql volatile security definer
  set search_path = pg_catalog, pg_temp
  set jit = off
  as $$
declare
  cutoff timestamptz;
  since timestamptz := '-infinity';
  doomed uuid[];
  last_expiry timestamptz;
  total integer := 0;
  gone integer;
begin
  select clock_timestamp() - s.retention into cutoff from private.pairing_settings as s;
  loop
    select array_agg(x.id), max(x.expires_at) into doomed, last_expiry
      from (select t.id, t.expires_at
              from public.pairing_tickets as t
             where t.expires_at >= since and t.expires_at < cutoff
             order by t.expires_at
             limit 1000
               for update skip locked) as x;
    exit when doomed is null;
    delete from public.pairing_tickets as t where t.id = any (doomed);
    get diagnostics gone = row_count;
    total := total + gone;
    exit when cardinality(doomed) < 1000;
    since := last_expiry;
  end loop;
  return total;
end
$$;
revoke all on function private.delete_expired_pairing_tickets() from public;

-- Deleted rows leave index entries that every sweep walks past until vacuum removes them: vacuum
-- after a fixed number of deleted rows rather than a fraction of the table, so that number does
-- not grow with the table.
alter table public.pairing_tickets set (autovacuum_vacuum_scale_factor = 0, autovacuum_vacuum_threshold = 10000);

-- An insert sweeps a few times what it adds, so the table shrinks as fast as tickets arrive
-- even without a timer.
create or replace function private.sweep_expired_pairing_tickets() returns trigger
  language plpgsql volatile security definer
  set search_path = pg_catalog, pg_temp
  set jit = off
  as $$
begin
  if exists (select from inserted) then
    perform private.delete_expired_pairing_tickets_batch(20);
  end if;
  return null;
end
$$;

drop trigger pairing_tickets_sweep_expired on public.pairing_tickets;
create trigger pairing_tickets_sweep_expired
  after insert on public.pairing_tickets
  referencing new table as inserted
  for each statement
  execute function private.sweep_expired_pairing_tickets();

-- Where the backend has pg_cron, the clean-up also runs every five minutes.
do $$
begin
  if exists (select from pg_catalog.pg_extension where extname = 'pg_cron') then
    perform cron.schedule(
      'pairing-ticket-cleanup', '*/5 * * * *', 'select private.delete_expired_pairing_tickets()');
  end if;
end
$$;
