-- A version per account that moves with every change of the account's blocklist, so that a
-- device's repeated read of an unchanged list is answered from one indexed row, without reading
-- the account's devices and certificates.
--
-- The list changes when a device is revoked, when a key's certificates are superseded, and on
-- its own when a listed certificate expires: changes_at holds that next expiry, and a read at
-- or past it counts as a change (the service touches the version and reads the list again).
-- Deletions need nothing: the clean-up only deletes certificates that are past their expiry.

create sequence private.mesh_blocklist_version;
revoke all on sequence private.mesh_blocklist_version from public, anon, authenticated;

create table private.mesh_blocklist_versions (
  user_id uuid primary key references auth.users (id) on delete cascade,
  -- from one sequence, so that no two answers of any accounts ever carry the same version
  version bigint not null,
  changes_at timestamptz
);
revoke all on private.mesh_blocklist_versions from public, anon, authenticated;

create function private.touch_mesh_blocklist(account uuid) returns void
  language sql volatile security definer
  set search_path = pg_catalog, pg_temp
  as $$
    insert into private.mesh_blocklist_versions as v (user_id, version, changes_at)
    select account, pg_catalog.nextval('private.mesh_blocklist_version'),
           (select pg_catalog.min(c.expires_at)
              from private.mesh_devices as d join private.mesh_certificates as c on c.device = d.id
             where d.user_id = account and c.expires_at > pg_catalog.clock_timestamp()
               and (d.revoked_at is not null or c.superseded))
    on conflict (user_id) do update set version = excluded.version, changes_at = excluded.changes_at
  $$;
revoke all on function private.touch_mesh_blocklist(uuid) from public;

create function private.mesh_device_blocklist_changed() returns trigger
  language plpgsql volatile security definer
  set search_path = pg_catalog, pg_temp
  as $$
begin
  perform private.touch_mesh_blocklist(new.user_id);
  return null;
end
$$;
revoke all on function private.mesh_device_blocklist_changed() from public;
create trigger mesh_devices_blocklist_version
  after update of revoked_at on private.mesh_devices
  for each row when (old.revoked_at is distinct from new.revoked_at)
  execute function private.mesh_device_blocklist_changed();

create function private.mesh_certificate_blocklist_changed() returns trigger
  language plpgsql volatile security definer
  set search_path = pg_catalog, pg_temp
  as $$
begin
  perform private.touch_mesh_blocklist(d.user_id) from private.mesh_devices as d where d.id = new.device;
  return null;
end
$$;
revoke all on function private.mesh_certificate_blocklist_changed() from public;
create trigger mesh_certificates_blocklist_version
  after insert or update of superseded, expires_at on private.mesh_certificates
  for each row when (new.superseded)
  execute function private.mesh_certificate_blocklist_changed();
-- An expiry moved on a revoked device's certificate changes when its list shrinks.
create trigger mesh_certificates_expiry_version
  after update of expires_at on private.mesh_certificates
  for each row when (not new.superseded and old.expires_at is distinct from new.expires_at)
  execute function private.mesh_certificate_blocklist_changed();

select private.touch_mesh_blocklist(a.user_id) from (select distinct d.user_id from private.mesh_devices as d) as a;
