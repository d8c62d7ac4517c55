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

-- Every ticket past the retention, in batches; for timers. Returns how many went.
create or replace function private.delete_expired_pairing_tickets() returns integer
  language plpgsql volatile security definer
  set search_path = pg_catalog, pg_temp
  set jit = off
  as $$
declare
  total integer := 0;
  gone integer;
begin
  loop
    gone := private.delete_expired_pairing_tickets_batch(1000);
    total := total + gone;
    exit when gone < 1000;
  end loop;
  return total;
end
$$;
revoke all on function private.delete_expired_pairing_tickets() from public;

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
