-- The mesh's devices: every computer and phone an account enrolled, its address on the mesh, the
-- certificates the service signed for it, and what is revoked. The authority's key is not here:
-- the service keeps it in a file beside its data that no database role can read.
--
-- Addresses are host numbers inside the mesh's network (2 and up; 1 is the lighthouse), unique
-- across the whole service, because one lighthouse and relay serves every account and keys its
-- table by address. The service turns a host number into the dotted address. Nothing a caller
-- sends picks an address or an account: the account is the caller's (auth.uid()) or the
-- ticket's, the address the lowest free one.
--
-- Errors, with their own SQLSTATE so the API answers with the status:
--   42501  no signed-in caller (401)
--   22023  a name, device id or key that is not acceptable (400)
--   PT404 / PT409 / PT410  the ticket is unknown / already redeemed / expired
--   PT429  the account holds device_limit devices, or a device too many live certificates
--   PT503  every address of the mesh is taken

create table private.mesh_settings (
  singleton boolean primary key default true check (singleton),
  -- Devices an account may hold, revoked ones included until their certificates expire. A
  -- computer with a few hundred phones is the largest account the benchmarks join.
  device_limit integer not null default 300 check (device_limit between 1 and 1000),
  -- Unexpired certificates one device may hold (a new key, or a renewal, adds one).
  certificate_limit integer not null default 10 check (certificate_limit between 2 and 50),
  -- A device that stopped renewing is forgotten this long after its last certificate expired,
  -- and its address goes back to the pool.
  abandoned_after interval not null default interval '30 days' check (abandoned_after >= interval '0')
);
insert into private.mesh_settings default values;
revoke all on private.mesh_settings from public, anon, authenticated;

-- The free addresses. Taking the lowest is one index probe however many devices exist.
create table private.mesh_free_addresses (
  host integer primary key check (host between 2 and 65534)
);
insert into private.mesh_free_addresses (host) select g from generate_series(2, 65534) as g;
revoke all on private.mesh_free_addresses from public, anon, authenticated;

create table private.mesh_devices (
  id uuid primary key default gen_random_uuid(),
  user_id uuid not null references auth.users (id) on delete cascade,
  kind text not null check (kind in ('computer', 'phone')),
  name text not null check (private.device_label_readable(name)),
  -- The computer's own id (the pairing code names it); phones have none.
  device_id text check (device_id ~ '^[A-Za-z0-9._:-]{1,128}$'),
  host integer not null unique check (host between 2 and 65534),
  public_key text not null check (char_length(public_key) <= 200),
  -- SHA-256 of the device's token (renewal and the blocklist); the token itself is never stored.
  token_digest text not null unique check (char_length(token_digest) between 32 and 64),
  created_at timestamptz not null default now(),
  revoked_at timestamptz,
  constraint mesh_devices_kind check ((kind = 'computer') = (device_id is not null))
);
create index mesh_devices_user_id on private.mesh_devices (user_id, created_at);
-- One live device per computer id and account; a revoked computer that enrols again is a new device.
create unique index mesh_devices_computer on private.mesh_devices (user_id, device_id)
  where device_id is not null and revoked_at is null;
revoke all on private.mesh_devices from public, anon, authenticated;

create table private.mesh_certificates (
  -- hex SHA-256, as nebula-cert print shows it
  fingerprint text primary key check (fingerprint ~ '^[0-9a-f]{64}$'),
  device uuid not null references private.mesh_devices (id) on delete cascade,
  public_key text not null,
  certificate text not null check (char_length(certificate) <= 4096),
  issued_at timestamptz not null default now(),
  expires_at timestamptz not null,
  -- a later certificate for another key replaced it: it is blocked like a revoked device's
  superseded boolean not null default false
);
create index mesh_certificates_device on private.mesh_certificates (device, expires_at);
create index mesh_certificates_expires_at on private.mesh_certificates (expires_at);
revoke all on private.mesh_certificates from public, anon, authenticated;

-- An address is free again once its device is gone (also when its account is deleted).
create function private.free_mesh_address() returns trigger
  language plpgsql volatile security definer
  set search_path = pg_catalog, pg_temp
  as $$
begin
  insert into private.mesh_free_addresses (host) values (old.host) on conflict do nothing;
  return old;
end
$$;
revoke all on function private.free_mesh_address() from public;
create trigger mesh_devices_free_address
  after delete on private.mesh_devices
  for each row execute function private.free_mesh_address();

-- Holds the account's lock, checks its bound and takes the lowest free address.
create function private.allocate_mesh_address(account uuid) returns integer
  language plpgsql volatile security definer
  set search_path = pg_catalog, pg_temp
  as $$
declare
  most integer;
  held integer;
  taken integer;
begin
  -- One enrolment per account at a time, so that racing ones cannot pass the bound together.
  perform pg_catalog.pg_advisory_xact_lock(727402, pg_catalog.hashtext(account::pg_catalog.text));
  select s.device_limit into most from private.mesh_settings as s;
  select pg_catalog.count(*) into held
    from (select from private.mesh_devices as d where d.user_id = account limit most) as counted;
  if held >= most then
    raise exception using
      errcode = 'PT429',
      message = 'too many devices for this account',
      detail = pg_catalog.format('An account holds at most %s devices.', most),
      hint = 'Revoke a device first.';
  end if;
  delete from private.mesh_free_addresses as f
   where f.host = (select g.host from private.mesh_free_addresses as g
                    order by g.host limit 1 for update skip locked)
  returning f.host into taken;
  if taken is null then
    raise exception using errcode = 'PT503', message = 'no free mesh address';
  end if;
  return taken;
end
$$;
revoke all on function private.allocate_mesh_address(uuid) from public;

create function private.mesh_key_acceptable(public_key pg_catalog.text) returns boolean
  language sql immutable
  set search_path = pg_catalog, pg_temp
  as $$
    select public_key operator(pg_catalog.~)
      '^-----BEGIN NEBULA X25519 PUBLIC KEY-----\n[A-Za-z0-9+/]{43}=\n-----END NEBULA X25519 PUBLIC KEY-----\n$'
  $$;
revoke all on function private.mesh_key_acceptable(text) from public;

-- What an enrolment answers: the device, its account, and its current certificate when that can
-- be handed out again (same key, more than a third of its life left: ten days of thirty), so
-- repeated sign-ins sign nothing.
create function private.mesh_enrolment(device_row private.mesh_devices) returns pg_catalog.jsonb
  language sql stable security definer
  set search_path = pg_catalog, pg_temp
  as $$
    select pg_catalog.jsonb_build_object(
      'id', device_row.id, 'kind', device_row.kind, 'name', device_row.name, 'host', device_row.host,
      'deviceId', device_row.device_id, 'accountId', device_row.user_id,
      'certificate', (select pg_catalog.jsonb_build_object('pem', c.certificate, 'expiresAt', c.expires_at)
                        from private.mesh_certificates as c
                       where c.device = device_row.id and c.public_key = device_row.public_key
                         and not c.superseded
                         and c.expires_at operator(pg_catalog.-) pg_catalog.clock_timestamp()
                             > (c.expires_at operator(pg_catalog.-) c.issued_at) operator(pg_catalog./) 3
                       order by c.expires_at desc limit 1))
  $$;
revoke all on function private.mesh_enrolment(private.mesh_devices) from public;

-- The signed-in caller's computer. The same computer id again keeps its address and gets a new
-- token; a new key makes its older certificates superseded (blocked).
create function public.enrol_mesh_computer(device_id pg_catalog.text, name pg_catalog.text,
                                           public_key pg_catalog.text, token_digest pg_catalog.text)
  returns pg_catalog.jsonb
  language plpgsql volatile security definer
  set search_path = pg_catalog, pg_temp
  as $$
declare
  account pg_catalog.uuid := auth.uid();
  label pg_catalog.text := pg_catalog.btrim(enrol_mesh_computer.name);
  device_row private.mesh_devices%rowtype;
  live pg_catalog.int4;
  most pg_catalog.int4;
begin
  if account is null then
    raise exception using errcode = '42501', message = 'a signed-in caller is required';
  end if;
  if label is null or not private.device_label_readable(label) then
    raise exception using errcode = '22023', message = 'name must be a readable name of 1 to 64 characters';
  end if;
  if enrol_mesh_computer.device_id is null
     or enrol_mesh_computer.device_id operator(pg_catalog.!~) '^[A-Za-z0-9._:-]{1,128}$' then
    raise exception using errcode = '22023', message = 'deviceId must be 1 to 128 letters, digits or ._:-';
  end if;
  if enrol_mesh_computer.public_key is null or not private.mesh_key_acceptable(enrol_mesh_computer.public_key) then
    raise exception using errcode = '22023', message = 'publicKey must be a nebula X25519 public key';
  end if;

  perform pg_catalog.pg_advisory_xact_lock(727402, pg_catalog.hashtext(account::pg_catalog.text));
  select d.* into device_row from private.mesh_devices as d
   where d.user_id = account and d.device_id = enrol_mesh_computer.device_id and d.revoked_at is null
   for update;
  if found then
    if device_row.public_key operator(pg_catalog.<>) enrol_mesh_computer.public_key then
      update private.mesh_certificates as c set superseded = true
       where c.device = device_row.id and c.public_key operator(pg_catalog.<>) enrol_mesh_computer.public_key;
    end if;
    select s.certificate_limit into most from private.mesh_settings as s;
    select pg_catalog.count(*) into live from private.mesh_certificates as c
     where c.device = device_row.id and c.expires_at > pg_catalog.clock_timestamp();
    update private.mesh_devices as d
       set name = label, public_key = enrol_mesh_computer.public_key, token_digest = enrol_mesh_computer.token_digest
     where d.id = device_row.id
    returning d.* into device_row;
    if live >= most and (private.mesh_enrolment(device_row) operator(pg_catalog.->) 'certificate') = 'null'::pg_catalog.jsonb then
      raise exception using errcode = 'PT429', message = 'too many live certificates for this device',
        hint = 'Keep the device key; a new one is signed when the current certificate nears its end.';
    end if;
  else
    insert into private.mesh_devices as d (user_id, kind, name, device_id, host, public_key, token_digest)
    values (account, 'computer', label, enrol_mesh_computer.device_id, private.allocate_mesh_address(account),
            enrol_mesh_computer.public_key, enrol_mesh_computer.token_digest)
    returning d.* into device_row;
  end if;
  return private.mesh_enrolment(device_row);
end
$$;
revoke all on function public.enrol_mesh_computer(text, text, text, text) from public;
grant execute on function public.enrol_mesh_computer(text, text, text, text) to authenticated;

-- The phone, holding only the ticket id from the code: redeems the ticket (once, never after its
-- expiry; the panel's read of the ticket shows it), takes an address in the ticket's account and
-- records the device, all in the caller's one transaction. Any refusal undoes the redemption.
create function public.enrol_mesh_phone(ticket_id pg_catalog.text, device_label pg_catalog.text,
                                        public_key pg_catalog.text, token_digest pg_catalog.text)
  returns pg_catalog.jsonb
  language plpgsql volatile security definer
  set search_path = pg_catalog, pg_temp
  as $$
declare
  redeemed pg_catalog.jsonb;
  account pg_catalog.uuid;
  device_row private.mesh_devices%rowtype;
begin
  if enrol_mesh_phone.public_key is null or not private.mesh_key_acceptable(enrol_mesh_phone.public_key) then
    raise exception using errcode = '22023', message = 'publicKey must be a nebula X25519 public key';
  end if;
  redeemed := public.redeem_pairing_ticket(enrol_mesh_phone.ticket_id, enrol_mesh_phone.device_label);
  select t.user_id into strict account from public.pairing_tickets as t
   where t.id = (redeemed operator(pg_catalog.->>) 'id')::pg_catalog.uuid;
  insert into private.mesh_devices as d (user_id, kind, name, host, public_key, token_digest)
  values (account, 'phone', redeemed operator(pg_catalog.->>) 'device_label', private.allocate_mesh_address(account),
          enrol_mesh_phone.public_key, enrol_mesh_phone.token_digest)
  returning d.* into device_row;
  return private.mesh_enrolment(device_row);
end
$$;
revoke all on function public.enrol_mesh_phone(text, text, text, text) from public;
grant execute on function public.enrol_mesh_phone(text, text, text, text) to anon, authenticated;

-- The caller's own devices, oldest first (at most device_limit).
create function public.mesh_devices() returns pg_catalog.jsonb
  language sql stable security definer
  set search_path = pg_catalog, pg_temp
  as $$
    select coalesce(pg_catalog.jsonb_agg(pg_catalog.jsonb_build_object(
             'id', d.id, 'name', d.name, 'kind', d.kind, 'host', d.host, 'deviceId', d.device_id,
             'createdAt', d.created_at, 'revokedAt', d.revoked_at) order by d.created_at, d.id), '[]')
      from private.mesh_devices as d
     where d.user_id = auth.uid()
  $$;
revoke all on function public.mesh_devices() from public;
grant execute on function public.mesh_devices() to authenticated;

-- Revokes one of the caller's own devices; false when the caller has no such live device.
create function public.revoke_mesh_device(device pg_catalog.text) returns boolean
  language plpgsql volatile security definer
  set search_path = pg_catalog, pg_temp
  as $$
declare
  account pg_catalog.uuid := auth.uid();
begin
  if account is null then
    raise exception using errcode = '42501', message = 'a signed-in caller is required';
  end if;
  if device is null or device operator(pg_catalog.!~*) '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' then
    return false;
  end if;
  update private.mesh_devices as d set revoked_at = pg_catalog.clock_timestamp()
   where d.id = device::pg_catalog.uuid and d.user_id = account and d.revoked_at is null;
  return found;
end
$$;
revoke all on function public.revoke_mesh_device(text) from public;
grant execute on function public.revoke_mesh_device(text) to authenticated;

-- The service records a certificate it signed, for a live device and the key it enrolled.
create function private.record_mesh_certificate(device uuid, public_key text, fingerprint text,
                                                certificate text, expires_at timestamptz)
  returns void
  language plpgsql volatile security definer
  set search_path = pg_catalog, pg_temp
  as $$
declare
  most integer;
  live integer;
begin
  perform from private.mesh_devices as d
   where d.id = record_mesh_certificate.device and d.public_key = record_mesh_certificate.public_key
     and d.revoked_at is null
   for update;
  if not found then
    raise exception using errcode = 'PT409', message = 'the device is revoked or has another key now';
  end if;
  select s.certificate_limit into most from private.mesh_settings as s;
  select count(*) into live from private.mesh_certificates as c
   where c.device = record_mesh_certificate.device and c.expires_at > clock_timestamp();
  if live >= most then
    raise exception using errcode = 'PT429', message = 'too many live certificates for this device';
  end if;
  insert into private.mesh_certificates (fingerprint, device, public_key, certificate, expires_at)
  values (record_mesh_certificate.fingerprint, record_mesh_certificate.device,
          record_mesh_certificate.public_key, record_mesh_certificate.certificate, record_mesh_certificate.expires_at)
  -- Signed twice within one second (two renewals racing), the certificate is the same one.
  on conflict on constraint mesh_certificates_pkey do nothing;
end
$$;
revoke all on function private.record_mesh_certificate(uuid, text, text, text, timestamptz) from public;

-- Fingerprints no node may accept: unexpired certificates of revoked devices and superseded
-- keys, of one account (what its devices fetch, through the account's devices: at most
-- device_limit) or of all (what the lighthouse needs, through the partial indexes of what is
-- blocked), so neither reads the certificates of every device there is.
create index mesh_devices_revoked on private.mesh_devices (id) where revoked_at is not null;
create index mesh_certificates_superseded on private.mesh_certificates (device) where superseded;

create function private.mesh_blocklist(account uuid default null) returns text[]
  language plpgsql stable security definer
  set search_path = pg_catalog, pg_temp
  as $$
declare
  moment timestamptz := clock_timestamp();
  listed text[];
begin
  if account is not null then
    select coalesce(array_agg(c.fingerprint order by c.fingerprint), '{}') into listed
      from private.mesh_devices as d join private.mesh_certificates as c on c.device = d.id
     where d.user_id = account and c.expires_at > moment and (d.revoked_at is not null or c.superseded);
  else
    select coalesce(array_agg(b.fingerprint order by b.fingerprint), '{}') into listed
      from (select c.fingerprint
              from private.mesh_devices as d join private.mesh_certificates as c on c.device = d.id
             where d.revoked_at is not null and c.expires_at > moment
            union
            select c.fingerprint from private.mesh_certificates as c
             where c.superseded and c.expires_at > moment) as b;
  end if;
  return listed;
end
$$;
revoke all on function private.mesh_blocklist(uuid) from public;

-- Forgets what no node needs any more: expired certificates, revoked devices whose certificates
-- have all expired, and devices that stopped renewing long ago. Their addresses return to the pool.
create function private.delete_finished_mesh_devices() returns integer
  language plpgsql volatile security definer
  set search_path = pg_catalog, pg_temp
  set jit = off
  as $$
declare
  grace interval;
  gone integer;
begin
  select s.abandoned_after into grace from private.mesh_settings as s;
  delete from private.mesh_devices as d
   where not exists (select from private.mesh_certificates as c
                      where c.device = d.id
                        and c.expires_at > clock_timestamp() - case when d.revoked_at is null then grace else interval '0' end)
     and (d.revoked_at is not null or d.created_at < clock_timestamp() - grace);
  get diagnostics gone = row_count;
  -- Kept a while after expiry: a live device's last one says since when it stopped renewing.
  delete from private.mesh_certificates as c where c.expires_at <= clock_timestamp() - grace;
  return gone;
end
$$;
revoke all on function private.delete_finished_mesh_devices() from public;
