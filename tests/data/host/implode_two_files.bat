set attempt=Z
:Repeat
del "%ImplodeFileName0%"
if exist "%ImplodeFileName0%" goto Retry
del "%ImplodeFileName1%"
if exist "%ImplodeFileName1%" goto Retry
goto Exit
:Retry
if %attempt% == ZZZ goto Exit
%ImplodeSleep%
set attempt=%attempt%Z
goto Repeat
:Exit
rmdir "%ImplodeDirectory%"
rmdir "%ImplodeGrandparentDirectory%"
del "%ImplodeSelfFileName%"
